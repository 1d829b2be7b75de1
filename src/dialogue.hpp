// The console dialogue: the banner, then one number at each prompt until -1
// or the end of input.  Returns the exit status.
#pragma once

int run_dialogue();

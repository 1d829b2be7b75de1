// Checks the usage error's text for one argument of any bytes against a
// plain writing of its rule (reference.hpp), and that it comes in one write
// for an argument of usual length, up to 200 bytes.
#include <string>

#include "fuzz_input.hpp"
#include "reference.hpp"
#include "usage_error.hpp"

namespace {

std::string written;
std::size_t writes;

void keep(const char* bytes, std::size_t count) {
    written.append(bytes, count);
    ++writes;
}

std::string reference_text(std::string_view argument) {
    return "stapel: unerwartetes Argument '" + reference_shown(argument) +
           "'\nHilfe: stapel --help\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view argument(reinterpret_cast<const char*>(data), size);
    written.clear();
    writes = 0;
    write_usage_error("unerwartetes Argument", argument, keep);
    CHECK(written == reference_text(argument));
    CHECK(size > 200 || writes == 1);
    return 0;
}

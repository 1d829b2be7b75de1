// Checks the usage error's text for one argument of any bytes against a
// plain writing of its rule (reference.hpp), and that it comes in full pieces of the
// buffer's size and the rest.
#include <string>

#include "fuzz_input.hpp"
#include "reference.hpp"
#include "usage_error.hpp"

namespace {

std::string written;
bool short_piece_seen;

void keep(const char* bytes, std::size_t count) {
    CHECK(count <= usage_error_piece);
    CHECK(!short_piece_seen);  // only the last piece may be short
    short_piece_seen = count < usage_error_piece;
    written.append(bytes, count);
}

std::string reference_text(std::string_view argument) {
    return "stapel: unerwartetes Argument '" + reference_shown(argument) +
           "'\nHilfe: stapel --help\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view argument(reinterpret_cast<const char*>(data), size);
    written.clear();
    short_piece_seen = false;
    write_usage_error("unerwartetes Argument", argument, keep);
    CHECK(written == reference_text(argument));
    return 0;
}

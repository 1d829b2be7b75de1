// Checks the reader against the plain reference on any input, delivered in
// pieces of any size: the same numbers, the same rejections with the same
// words passed over, the same end.
#include "fuzz_input.hpp"
#include "reader.hpp"
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!start_input(data, size))
        return 0;
    const std::vector<ReferenceRead> expected =
        reference_reads(unread_input, ends_in_failure, false);

    Reader reader(fill_from_input);
    constexpr std::int32_t untouched = 0x5eed;
    for (const ReferenceRead& want : expected) {
        std::int32_t value = untouched;
        const Token got = reader.next(value);
        CHECK(got == want.token);
        CHECK(value == (got == Token::number ? want.value : untouched));
        if (got == Token::not_a_number) {
            CHECK(reader.passed_over() == std::string_view(want.word).substr(0, Reader::word_kept));
            CHECK(reader.passed_over_cut_short() == (want.word.size() > Reader::word_kept));
        }
    }
    // The end, or the failure, is reported again without another read.
    std::int32_t value = untouched;
    CHECK(reader.next(value) == expected.back().token);
    CHECK(unread_input.empty());
    return 0;
}

// The input is no terminal, so that UTF-16 is read as such.
bool input_is_terminal() {
    return false;
}

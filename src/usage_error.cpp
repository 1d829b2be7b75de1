#include "usage_error.hpp"

#include "shown_bytes.hpp"

namespace {

// Room for the text of a usual argument, shown as escapes, in one write.
constexpr std::size_t piece = 1024;

// Collects the text and hands it on whenever the buffer is full.
class Text {
public:
    explicit Text(WriteText write) : write_(write) {}

    void add(std::string_view text) {
        for (const char c : text) {
            // Emptied only when another byte needs room: 1024 bytes leave as one piece, 1025 as
            // 1024 and 1, and the closing write_out never sends an empty piece.
            if (used_ == sizeof buffer_)
                write_out();
            buffer_[used_++] = c;
        }
    }

    void add_shown(std::string_view argument) {
        for (const char c : argument) {
            char shown[longest_shown_byte];
            add({shown, static_cast<std::size_t>(show_byte(c, shown) - shown)});
        }
    }

    void write_out() {
        write_(buffer_, used_);
        used_ = 0;
    }

private:
    WriteText write_;
    char buffer_[piece];
    std::size_t used_ = 0;
};

// The way to ask for the help that the help lists first: on Windows its own,
// which its users know.
#ifdef _WIN32
constexpr std::string_view help_line = "\nHilfe: stapel /?\n";
#else
constexpr std::string_view help_line = "\nHilfe: stapel --help\n";
#endif

}  // namespace

void write_usage_error(std::string_view problem, WriteText write) {
    Text text(write);
    text.add("stapel: ");
    text.add(problem);
    text.add(help_line);
    text.write_out();
}

void write_usage_error(std::string_view problem, std::string_view argument, WriteText write) {
    Text text(write);
    text.add("stapel: ");
    text.add(problem);
    text.add(" '");
    text.add_shown(argument);
    text.add("'");
    text.add(help_line);
    text.write_out();
}

// Output: aligned tables for people, JSON lines for scripts.
#ifndef TARN_TOOLS_OUTPUT_H_
#define TARN_TOOLS_OUTPUT_H_

#include <ostream>
#include <string>
#include <vector>

namespace TarnTool {

// Columns padded to their widest cell; the last column is never padded. Cells are one line:
// line breaks become blanks.
class Table {
public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void AddRow(std::vector<std::string> cells);
    bool Empty() const { return rows_.empty(); }
    void Print(std::ostream& out) const;

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// The text cut to `width` characters, ending with "..." when cut.
std::string Shorten(const std::string& text, std::size_t width);

// A text from elsewhere (a reason another process sent) as one line that is safe on a terminal:
// line breaks and tabs become blanks, every other control character (ESC, C1 controls included)
// and every byte that is not part of valid UTF-8 becomes \xNN; the rest of the UTF-8 is kept.
std::string PrintableLine(const std::string& text);

}  // namespace TarnTool

#endif  // TARN_TOOLS_OUTPUT_H_

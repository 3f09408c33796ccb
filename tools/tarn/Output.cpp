/*
 * Three helpers here flatten text to one line for output. OneLine and Width are shared:
 * Table::AddRow and Shorten flatten cells and text with OneLine, and Table::Print and Shorten
 * measure with Width. PrintableLine works on its own, walking the bytes as UTF-8 and escaping
 * controls and invalid bytes.
 */
#include "Output.h"

#include <algorithm>

namespace TarnTool {

namespace {

// Only newline, carriage return and tab become blanks; other control bytes are left as they are.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text;
}

// Display width: UTF-8 continuation bytes take no column.
std::size_t Width(const std::string& text) {
    // Counts every byte that is not 10xxxxxx, so "café" is five bytes but four columns.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

void Table::AddRow(std::vector<std::string> cells) {
    for (auto& cell : cells) cell = OneLine(cell);
    // Pads short rows with empty cells and drops cells past the headers, so Print's widths[i]
    // stays in range.
    cells.resize(headers_.size());
    rows_.push_back(std::move(cells));
}

void Table::Print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const auto& header : headers_) widths.push_back(Width(header));
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            text += cells[i];
            // The gap is the column's width minus this cell's plus two: widths 5 and cell "ab"
            // give five blanks. The last cell gets none.
            if (i + 1 < cells.size()) text += std::string(widths[i] - Width(cells[i]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    line(headers_);
    for (const auto& row : rows_) line(row);
}

std::string Shorten(const std::string& text, std::size_t width) {
    std::string one = OneLine(text);
    if (Width(one) <= width) return one;
    std::string cut;
    std::size_t columns = 0;
    for (char c : one) {
        bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // The loop breaks only on a lead byte, so the last kept character keeps its continuation
        // bytes. With width 5 and "abcdefg", it breaks at 'c' (columns 3 > 2), giving "ab...".
        if (starts && ++columns > width - 3) break;
        cut += c;
    }
    return cut + "...";
}

std::string PrintableLine(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(text.size());
    auto escape = [&line](std::size_t from, std::size_t count, const std::string& bytes) {
        for (std::size_t i = from; i < from + count; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            // Each byte becomes backslash, x and two lowercase hex digits.
            line += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead == '\n' || lead == '\r' || lead == '\t' || lead == '\v' || lead == '\f') {
                line += ' ';
            } else if (lead < 0x20 || lead == 0x7f) {
                escape(i, 1, text);
            } else {
                line += static_cast<char>(lead);
            }
            ++i;
            continue;
        }
        // The length of the sequence, and the bounds of its second byte that rule out overlong
        // forms, surrogates and code points above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // A lead byte of 0x80 to 0xC1 or 0xF5 to 0xFF leaves length 0, and a sequence cut short by
        // the end is invalid too. Only the lead is escaped, and scanning goes on at the next byte.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (!valid) {
            escape(i, 1, text);
            ++i;
            continue;
        }
        // C1 controls (U+0080 to U+009F): some terminals act on them as on ESC sequences.
        const bool control = lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (control) {
            escape(i, length, text);
        } else {
            line.append(text, i, length);
        }
        i += length;
    }
    return line;
}

}  // namespace TarnTool

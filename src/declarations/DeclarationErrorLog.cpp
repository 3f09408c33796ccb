/*
 * Builds one indented error report. Push and Pop keep a stack of context names. Add writes the
 * headers of a changed chain, then the message indented by depth. Take or Flush hand the text over
 * and empty it. Messages beyond the cap under one outermost context are only counted;
 * AddLeftOutCount writes that count when the context closes, when a new outermost one opens, or
 * when the text is taken.
 */
#include "declarations/DeclarationErrorLog.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Nimbo/ResultCodes.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"

namespace Tarn {

namespace {

const char kIndent[] = "   ";

ZelUnicodeString HeaderLine(std::size_t level, const ZelUnicodeString& name) {
    // Only the outermost level carries the "Error(s) in : " prefix.
    ZelUnicodeString line = level == 0 ? "Error(s) in : " : "";
    return line + "< " + name + " >\n";
}

}  // namespace

ZelUnicodeString PrintableText(const ZelUnicodeString& text) {
    const std::string& raw = text.str();
    auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    // Text with no control character is returned as it is, without a copy.
    if (std::none_of(raw.begin(), raw.end(), isControl)) return text;
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(raw.size() + 8);
    for (unsigned char c : raw) {
        if (isControl(c)) {
            // Each nibble maps to one hex digit, so byte 0x0A becomes the four characters \x0A.
            shown += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        } else {
            shown += static_cast<char>(c);
        }
    }
    return ZelUnicodeString(shown);
}

DeclarationErrorLog::DeclarationErrorLog(const Types* types) : types_(types) {}

DeclarationErrorLog::~DeclarationErrorLog() { Flush(); }

void DeclarationErrorLog::Push(const ZelUnicodeString& name) {
    if (name.IsEmpty()) return;
    // A push onto an empty stack opens a new outermost context, so the previous one's pending
    // count is written first and the counter restarts.
    if (contexts_.empty()) {
        AddLeftOutCount();
        messagesInContext_ = 0;
    }
    contexts_.push_back(PrintableText(name));
    contextChanged_ = true;
}

void DeclarationErrorLog::Pop() {
    // Closing the outermost context writes its left-out count before the pop.
    if (contexts_.size() == 1) AddLeftOutCount();
    if (!contexts_.empty()) contexts_.pop_back();
    contextChanged_ = true;
}

long DeclarationErrorLog::Add(const ZelUnicodeString& message) {
    if (message.IsEmpty()) return E_FAIL;
    // Counting happens only under a context; the 101st message under one file is counted, not
    // written, and still returns E_FAIL.
    if (!contexts_.empty() && ++messagesInContext_ > kMaxMessagesPerContext) {
        ++messagesLeftOut_;
        return E_FAIL;
    }
    if (!text_.IsEmpty()) text_ += "\n";
    const std::size_t levels = contexts_.size();
    if (contextChanged_ && levels >= 1) {
        // When printedLevel_ already equals the innermost depth, only the innermost header is
        // written.
        if (printedLevel_ != levels - 1) {
            for (std::size_t i = 0; i + 1 < levels; ++i) {
                text_ += HeaderLine(i, contexts_[i]);
                for (std::size_t k = 0; k <= i; ++k) text_ += kIndent;
            }
        }
        printedLevel_ = levels - 1;
        text_ += HeaderLine(levels - 1, contexts_[levels - 1]);
        contextChanged_ = false;
    }
    for (std::size_t k = 0; k < levels; ++k) text_ += kIndent;
    text_ += PrintableText(message);
    return E_FAIL;
}

void DeclarationErrorLog::Flush() {
    ZelUnicodeString text = Take();
    // With a null types_ the text is still emptied but published nowhere.
    if (!text.IsEmpty() && types_ != nullptr) types_->GetImpl().PublishError(text);
}

void DeclarationErrorLog::AddLeftOutCount() {
    if (messagesLeftOut_ == 0) return;
    // Under the outermost context, whose header the first messages printed.
    text_ += ZelUnicodeString("\n") + kIndent + "... and " +
             ZelUnicodeString(std::to_string(messagesLeftOut_)) + " more error(s)";
    messagesLeftOut_ = 0;
}

ZelUnicodeString DeclarationErrorLog::Take() {
    AddLeftOutCount();
    ZelUnicodeString text;
    std::swap(text, text_);
    return text;
}

}  // namespace Tarn

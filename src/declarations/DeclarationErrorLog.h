// DeclarationErrorLog: gathers the errors met while reading definition files or checking
// parameters into one indented report, published as one text.
//
// Layout: each message sits under the chain of contexts (file paths, operations) that was open
// when it was added. The first time a context chain is printed it appears as header lines,
//
//   Error(s) in : < outer >
//      < inner >
//         message
//
// every level indented by three blanks more than the one before; later messages under the same
// chain get only their indentation. One log serves one thread at a time.
//
// Names read from files (members, types, file and module names) may hold any character, a NUL or
// a line break included; a report shows each control character (below 0x20, and 0x7F) as \xNN,
// the way the JSON reader shows them in its reasons, so that a name can neither cut nor forge a
// line. Add and Push apply that to every message and context; texts built elsewhere pass the
// names they carry through PrintableText.
//
// Each outermost context (a file) keeps its first kMaxMessagesPerContext messages; the rest are
// counted, and one line gives their number when that context is closed or the text is taken.
#ifndef TARN_SRC_DECLARATIONS_DECLARATIONERRORLOG_H_
#define TARN_SRC_DECLARATIONS_DECLARATIONERRORLOG_H_

#include <vector>

#include "ZelUnicodeString.h"

namespace Tarn {

class Types;

class DeclarationErrorLog {
public:
    static constexpr std::size_t kMaxMessagesPerContext = 100;

    // Reports go through `types`, or nowhere when it is null (a log whose text is taken).
    explicit DeclarationErrorLog(const Types* types);
    // Flushes what is left.
    ~DeclarationErrorLog();
    DeclarationErrorLog(const DeclarationErrorLog&) = delete;
    DeclarationErrorLog& operator=(const DeclarationErrorLog&) = delete;

    // Opens a context; an empty name is not pushed.
    void Push(const ZelUnicodeString& name);
    void Pop();
    // Appends `message` under the open contexts; always E_FAIL, so readers can return it.
    long Add(const ZelUnicodeString& message);
    // Publishes the text gathered so far, if any, and empties it.
    void Flush();
    // Hands over the text gathered so far and empties it, for publication by the caller.
    ZelUnicodeString Take();

    const ZelUnicodeString& GetText() const { return text_; }

private:
    const Types* types_;
    std::vector<ZelUnicodeString> contexts_;
    ZelUnicodeString text_;
    bool contextChanged_ = false;
    std::size_t printedLevel_ = 0;
    // Messages added, and left out, under the current outermost context.
    std::size_t messagesInContext_ = 0;
    std::size_t messagesLeftOut_ = 0;

    void AddLeftOutCount();
};

// `text` with each control character (below 0x20, and 0x7F) written as \xNN, e.g. "de\x00sc".
ZelUnicodeString PrintableText(const ZelUnicodeString& text);

// Opens a context on a log for one scope.
class ErrorContextScope {
public:
    ErrorContextScope(DeclarationErrorLog& log, const ZelUnicodeString& name)
        : log_(log), pushed_(!name.IsEmpty()) {
        log_.Push(name);
    }
    ~ErrorContextScope() {
        if (pushed_) log_.Pop();
    }
    ErrorContextScope(const ErrorContextScope&) = delete;
    ErrorContextScope& operator=(const ErrorContextScope&) = delete;

private:
    DeclarationErrorLog& log_;
    bool pushed_;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_DECLARATIONERRORLOG_H_

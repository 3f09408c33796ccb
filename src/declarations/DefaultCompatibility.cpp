/*
 * Checks the parameters a command received against the command's default parameters. When they are
 * compatible, the received parameters keep the defaults and S_OK is returned. Otherwise a
 * multi-line report is published through the types registry, a one-line summary goes to `reason`
 * when it is given, and E_FAIL is returned.
 */
#include "declarations/DefaultCompatibility.h"

#include <algorithm>

#include "Tarn/ParametersIterator.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DeclarationErrorLog.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

long ReportDefaultIncompatibility(const ZelUnicodeString& commandName, Parameters& defaults,
                                  Parameters& received, const TypesImpl& types,
                                  ZelUnicodeString* reason) {
    // Only the names (.first) of the unknown entries are used; each wrong entry is a name with a
    // pair that the report prints as the received type, then the expected type.
    std::vector<std::pair<ZelUnicodeString, ZelUnicodeString>> unknown;
    std::vector<std::pair<ZelUnicodeString, std::pair<ZelUnicodeString, ZelUnicodeString>>> wrong;
    ParametersImpl& impl = ParametersInternal::Impl(received);
    // A non-negative comparison means compatible: the defaults are attached to `received` and
    // nothing is published.
    if (impl.CompareWithDefaults(defaults, unknown, wrong) >= 0) {
        impl.SetDefaults(&defaults);
        return S_OK;
    }
    ZelUnicodeString text =
        "\n--------------------Tarn Parameters ERROR--------------------\nCommand \"" +
        PrintableText(commandName) +
        "\" called with parameters incompatible with command's default parameters\n"
        "Command's callback will not be called\n";
    // When any property is unknown, every default property and every received property is listed,
    // so both sides can be compared; a received property is marked unknown when its name matches
    // an entry.
    if (!unknown.empty()) {
        text += "Expected Properties =\n";
        for (ParametersIterator it = defaults.Begin(), end = defaults.End(); it != end; ++it) {
            text += "  Expected Property = < " + PrintableText(it.GetName()) + " (" +
                    PrintableText(it.GetType()) + ") >\n";
        }
        text += "Received Properties =\n";
        for (ParametersIterator it = received.Begin(), end = received.End(); it != end; ++it) {
            text += "  Received Property < " + PrintableText(it.GetName()) + " (" +
                    PrintableText(it.GetType()) + ") > ";
            bool isUnknown = std::any_of(unknown.begin(), unknown.end(), [&](const auto& entry) {
                return entry.first == it.GetName();
            });
            if (isUnknown) text += "Unknown Property";
            text += "\n";
        }
        text += "\n";
    }
    if (!wrong.empty()) {
        text += "Incorrect typed Properties =\n";
        // Each wrongly typed property gets its own line with both of its types.
        for (const auto& entry : wrong) {
            text += "  Received Property < " + PrintableText(entry.first) + " (" +
                    PrintableText(entry.second.first) + ") > Expected Type (" +
                    PrintableText(entry.second.second) + ") \n";
        }
    }
    types.PublishError(text);
    // Summary example: unknown "x" and "n" received as int where string is expected gives "unknown
    // property <x>, property <n> is int, expected string". The separator is only added once the
    // summary is no longer empty, and the whole text is escaped once at the end.
    if (reason != nullptr) {
        ZelUnicodeString summary;
        for (const auto& entry : unknown) {
            summary += (summary.IsEmpty() ? "" : ", ") + ZelUnicodeString("unknown property <") +
                       entry.first + ">";
        }
        for (const auto& entry : wrong) {
            summary += (summary.IsEmpty() ? "" : ", ") + ZelUnicodeString("property <") +
                       entry.first + "> is " + entry.second.first + ", expected " +
                       entry.second.second;
        }
        *reason = PrintableText("Parameters incompatible with the default parameters of <" +
                                commandName + ">: " + summary);
    }
    return E_FAIL;
}

}  // namespace Tarn

/*
 * Starts the counts as empty texts and names them in child order, which differs from the order
 * they are assigned in.
 */
#include "lumoreport/results/tallysheet.h"

namespace halq::lumoreport {

TallySheet::TallySheet() {
    set_value("tag", "tallysheet");
    for (const char* key : {"NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses", "NumCleans", "NumReloads",
                            "NumCrashes"})
        set_value(key, "");
}

const std::vector<std::string>* TallySheet::class_children() const {
    // Static, so the returned pointer stays valid after the call.
    static const std::vector<std::string> children{"NumAbort",  "NumBlock",  "NumPass",    "NumSkip",
                                                   "NumPauses", "NumCleans", "NumReloads", "NumCrashes"};
    return &children;
}

}  // namespace halq::lumoreport

/*
 * Starts the verdict as empty text until the holder assigns one.
 */
#include "lumoreport/results/foldverdict.h"

namespace halq::lumoreport {

FoldVerdict::FoldVerdict() {
    set_value("tag", "foldVerdict");
    set_value("value", "");
}

}  // namespace halq::lumoreport

/*
 * Holds the one process-wide ClientState, created on its first call.
 */
#include "tmshare/clientstate.h"

namespace corvane {

ClientState& Client() {
    static ClientState state;
    return state;
}

}  // namespace corvane

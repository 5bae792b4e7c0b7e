#pragma once
// Keeping the secrets a process holds in memory (group key, camera password,
// PINs, the setup token) out of core dumps and out of reach of other
// processes of the same account that would read its memory.

namespace tarnello::sys {

// Makes the calling process non-dumpable for the rest of its life: no core
// file is written when it crashes, and its memory cannot be read through
// /proc or a debugger attached by the same account (Linux: PR_SET_DUMPABLE 0
// and RLIMIT_CORE 0 for both limits, so neither we nor a child can raise it
// again). On Windows later WerAddExcludedApplication for the running program,
// so Windows Error Reporting keeps no dump of it. At the start of main,
// before any secret is read. False when a step did not take effect; the
// program runs on either way.
bool verbiete_speicherabbild();

}  // namespace tarnello::sys

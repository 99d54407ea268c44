// The credential store of the running process: the desktop's Secret Service,
// reached in the way that works in this process.
//
// The process that was started (not made by fork()) talks to the Secret
// Service itself, through libsecret (libsecret_store.h). A child made by
// fork() cannot: GLib serves every D-Bus connection of a process, its shared
// one and any new one alike, on one worker thread that it starts once per
// process, and that thread is not in the child, so a connection there is
// never served (its calls would wait out the bus's 25 s time-out). A forked
// child's calls therefore go through a secret helper that the child starts
// itself, with posix_spawn (secret_helper_store.h); the child never touches
// the connection it inherited, which goes on serving the parent while the
// child lives and after it ends. Both roads give the same answers and errors.
// Thread safety: any thread.
#pragma once

#include "platform/credential_store.h"

namespace kel::platform {

CredentialStore& system_credential_store();

}  // namespace kel::platform

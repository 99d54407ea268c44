// The credential store of Linux desktops: the Secret Service (D-Bus
// org.freedesktop.secrets, as gnome-keyring serves it), through
// libsecret.
//
// An entry is one item of the default collection with exactly the
// attributes "service" and "username" (the key), no schema attribute, and
// the label "{key}.{service}": the layout `secret-tool store service S
// username K` gives, so either side reads what the other stored and a write
// replaces the other's item. Values travel as bytes ("text/plain"): NUL,
// blanks and non-ASCII come back unchanged; a stored value that is not UTF-8
// reads as bad_encoding, two or more matching items as ambiguous. A service
// or key holding NUL or invalid UTF-8 is refused as invalid when the entry
// is opened. No reachable bus or Secret Service is a platform failure; a
// locked collection or a dismissed unlock prompt is no storage access.
// A read is one search and one secret request; an item of a locked
// collection is unlocked through the service (with its prompt, if any), and
// one that stays locked is no storage access, for a delete too (never a
// success). A value, key or service longer than kMaxSecretTextBytes is
// refused as too_long before anything is sent (one message of D-Bus carries
// it all, and one it cannot carry closes the process's connection). A
// connection that has closed all the same is opened afresh by the next call,
// and never ends the process.
// Every call blocks on D-Bus round trips; safe from any thread. Calls take
// turns, each on a GLib main context of the store's own (the calling
// thread's default while it lasts): no source of the application's default
// context ever runs inside one, and a program that runs its own GLib loop
// never runs the store's work.
// GLib serves all D-Bus connections of a process on one thread that it
// starts once, so this store works only in a process that was started, not
// in a child made by fork() (system_credential_store.h chooses the road).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/credential_store.h"

namespace kel::platform {

inline constexpr std::size_t kMaxSecretTextBytes = std::size_t{4} << 20;  // 4 MiB

// What the store refuses before anything is sent: an address whose service or key is longer
// than kMaxSecretTextBytes (too_long) or holds NUL or invalid UTF-8 (invalid), a value longer
// than kMaxSecretTextBytes (too_long). None when it can be carried.
std::optional<CredentialError> address_refusal(std::string_view service, std::string_view user);
std::optional<CredentialError> value_refusal(std::string_view value);

// This process's store on the session bus named by the environment.
CredentialStore& libsecret_credential_store();

}  // namespace kel::platform

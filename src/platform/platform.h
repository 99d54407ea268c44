// platform: the adapters to the machine's own services: the secret store (over libsecret, and
// in a forked process through the secret helper, a program of its own beside the module),
// permissions, accounts, and the mail, calendar, contacts and health adapters, which answer
// with one envelope (adapter_envelope.h); and where the browser binary is.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   platform/accounts.h
//   platform/browser_binary.h
//   platform/calendar.h
//   platform/contacts.h
//   platform/credential_store.h
//   platform/health.h
//   platform/mail.h
//   platform/permissions.h
//   platform/secret_store.h
//   platform/system_credential_store.h
#pragma once

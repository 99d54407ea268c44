// bench_secret_lookup SERVICE KEY CALLS: looks the secret (service, key) up
// CALLS times with one libsecret call each (no schema, the attributes
// "service" and "username") and prints the mean microseconds per call. It
// is the floor that secret_get is measured against (bench_secret_get.py).
#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

bool lookup_once(GHashTable* attributes) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(nullptr, attributes, nullptr, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "lookup failed: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  if (value == nullptr) {
    std::fprintf(stderr, "nothing stored\n");
    return false;
  }
  secret_value_unref(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_secret_lookup SERVICE KEY CALLS\n");
    return 2;
  }
  const long calls = std::strtol(argv[3], nullptr, 10);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), argv[1]);
  g_hash_table_insert(attributes, const_cast<char*>("username"), argv[2]);
  if (!lookup_once(attributes)) return 1;  // warm-up: the bus, the session
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i)
    if (!lookup_once(attributes)) return 1;
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  std::printf("%.1f\n", spent.count() / static_cast<double>(calls));
  g_hash_table_unref(attributes);
  return 0;
}

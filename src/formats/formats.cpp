// The formats library is header-heavy (record descriptions); this unit keeps
// it a library even before any record has out-of-line code.
namespace kel::formats {}

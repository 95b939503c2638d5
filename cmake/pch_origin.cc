// The source of the targets that carry the shared precompiled headers (see
// cmake/QorHelpers.cmake, qor_pch_origins): it does nothing itself.
int main() { return 0; }

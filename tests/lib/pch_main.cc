// The program that carries the tests' precompiled headers (see
// cmake/QorHelpers.cmake, qor_test_pch): it does nothing itself.
int main() { return 0; }

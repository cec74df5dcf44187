/* A library for the loader's tests, loaded as "TestLib.dll". */
#include <stdlib.h>

#define TESTLIB_EXPORT __attribute__((visibility("default")))

TESTLIB_EXPORT int TestAdd(int a, int b) {
    return a + b;
}

/* Not exported: the loader must not find it. */
int TestHidden(void) {
    return 42;
}

/* Referenced so the library depends on the C library; its exports must not be
   found through this library. */
TESTLIB_EXPORT int TestAbs(int a) {
    return abs(a);
}

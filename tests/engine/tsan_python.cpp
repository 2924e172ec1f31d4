// The Python interpreter for the tests of the engine under ThreadSanitizer. Its run-time cannot
// be preloaded into a plain interpreter (it crashes while libstdc++ starts, before it has set
// itself up), but an executable built with -fsanitize=thread starts it first and exports it to
// the instrumented extension modules it imports.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }

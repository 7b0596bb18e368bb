/*
 * Hands the process's arguments to zarv::main and returns its exit status.
 */
#include "zarv/entry.h"

int main(int argc, char** argv) { return zarv::main(argc, argv); }

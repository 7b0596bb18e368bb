/*
 * Compiles the two whole class templates here, under libstdc++ only.
 */
#include "base/std_instances.h"

#if defined(__GLIBCXX__)
template class std::basic_string<char>;
template class std::vector<std::string>;
#endif

#pragma once
// std::string and std::vector<std::string> are used by nearly every file. libstdc++ declares
// its string instantiation extern (compiled once, in the library) only up to C++17, so each
// file compiled again every member it used: assign, replace, construct, the vector's growth.
// These declarations make every file call the copy compiled once in zarv_base
// (std_instances.cpp), which instantiates the whole classes in this program's language mode.
#include <string>
#include <vector>

#if defined(__GLIBCXX__)
extern template class std::basic_string<char>;
extern template class std::vector<std::string>;
#endif

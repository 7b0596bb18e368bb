#pragma once
// A mixed console corpus: kernel messages, coloured service lines, carriage-return progress
// bars, shell prompts and commands, UTF-8 text and now and then a very long line.
#include <cstddef>
#include <string>

namespace zarv_bench {
std::string console_corpus(size_t bytes, unsigned seed = 1);
}

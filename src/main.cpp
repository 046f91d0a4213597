#include <span>

#include "app/front_end.h"

int main(int argc, char** argv) { return app::Run(std::span<char* const>(argv, static_cast<size_t>(argc))); }

#pragma once

// What every fuzz harness gives: the entry point a coverage-guided fuzzer calls with each input,
// and a few well-formed inputs to start from. With clang's fuzzer (the "fuzz" preset) the fuzzer
// drives the entry point; on the other presets fuzzDriver.cpp does, with seeded mutations of the
// starting inputs, so a short deterministic run is part of every test run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace RavikFuzz {

// Well-formed inputs: the mutations start from them, and `--write-seeds` writes them out as a
// starting corpus for the coverage-guided fuzzer.
std::vector<std::string> Seeds();

// Once per process, before the first input.
void Initialize();

// A broken promise of the code under test: prints the reason and aborts, so the input that led
// here is kept (by the fuzzer, or printed by the driver).
[[noreturn]] void Fail(const std::string &why);

}  // namespace RavikFuzz

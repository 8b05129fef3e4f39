#include "Platform/ML/Runtime/InstructionSet.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace platform::runtime::kernels {

namespace {

InstructionSet detectInstructionSet() {
#ifdef RUNTIME_KERNELS_X86
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl");
    return avx512 ? InstructionSet::avx512 : avx2 ? InstructionSet::avx2 : InstructionSet::generic;
#else
    return InstructionSet::generic;
#endif
}

InstructionSet initialInstructionSet() {
    InstructionSet set = detectInstructionSet();
    if (const char* limit = std::getenv("MURMEX_KERNELS")) {
        for (InstructionSet candidate : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512})
            if (std::strcmp(limit, instructionSetName(candidate)) == 0) set = std::min(set, candidate);
    }
    return set;
}

std::atomic<InstructionSet>& active() {
    static std::atomic<InstructionSet> set{initialInstructionSet()};
    return set;
}

}  // namespace

const char* instructionSetName(InstructionSet set) {
    switch (set) {
        case InstructionSet::generic: return "generic";
        case InstructionSet::avx2: return "avx2";
        case InstructionSet::avx512: return "avx512";
    }
    return "generic";
}

InstructionSet bestInstructionSet() {
    static const InstructionSet best = detectInstructionSet();
    return best;
}

InstructionSet activeInstructionSet() { return active().load(std::memory_order_relaxed); }

InstructionSet useInstructionSet(InstructionSet set) {
    const InstructionSet used = std::min(set, bestInstructionSet());
    active().store(used, std::memory_order_relaxed);
    return used;
}

namespace {

// The processor's byte dot products (VNNI) and byte permutes (VBMI), probed once.
struct ByteInstructions {
    bool dotProducts = false;
    bool permutes = false;
};
const ByteInstructions& processorByteInstructions() {
    static const ByteInstructions available = [] {
        ByteInstructions found;
#ifdef RUNTIME_KERNELS_X86
        __builtin_cpu_init();
        found.dotProducts = __builtin_cpu_supports("avx512vnni") != 0;
        found.permutes = __builtin_cpu_supports("avx512vbmi") != 0;
#endif
        return found;
    }();
    return available;
}

std::atomic<bool> byteInstructionsAllowed{true};

}  // namespace

bool hasByteDotProducts() {
    return byteInstructionsAllowed.load(std::memory_order_relaxed) && processorByteInstructions().dotProducts;
}

bool hasBytePermutes() {
    return byteInstructionsAllowed.load(std::memory_order_relaxed) && processorByteInstructions().permutes;
}

bool useByteInstructions(bool use) {
    byteInstructionsAllowed.store(use, std::memory_order_relaxed);
    return use && (processorByteInstructions().dotProducts || processorByteInstructions().permutes);
}

}  // namespace platform::runtime::kernels

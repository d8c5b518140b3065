// The noise generators on their own: values pinned to the bit, the permutation's draws and sort,
// and the inputs on which the plain formulas would give infinities, NaN or undefined behaviour.
#include "operations/noise_generators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace halvarn {
namespace {

using Entry = SimplexNoise::PermEntry;

// Comparing patterns tells 0 from -0 and lets no rounding difference pass. Copying the bytes
// avoids reading a float through an integer pointer, which is undefined behaviour.
uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Init fills the permutation from the seed, so it has to come before any noise call.
SimplexNoise Simplex(int32_t seed) {
    SimplexNoise noise;
    noise.Init(seed);
    return noise;
}

// Setting the seed is all the preparation needed here; there is no table to build as there is for
// simplex noise.
WorleyNoise Worley(int32_t seed) {
    WorleyNoise noise;
    noise.seed = seed;
    return noise;
}

// Reads perm without a range check, so count may be at most its size, 512 after Init.
std::vector<int> Values(const SimplexNoise& noise, int count) {
    std::vector<int> values;
    for (int n = 0; n < count; ++n) values.push_back(noise.perm[n].value);
    return values;
}

// A build that contracts multiply-adds (-march=native, -mfma, -ffast-math) changes these bits.
TEST(NoiseGeneratorsTest, ValuesArePinnedToTheBit) {
    SimplexNoise simplex = Simplex(12345), simplex7 = Simplex(7);
    WorleyNoise worley = Worley(12345), worley7 = Worley(7);
    // Octave counts of 0 and -5 must give the bits of a count of 1. For Worley noise those are
    // also the bits of the plain F1 call, 0x3f0ab342, about 0.542.
    const struct {
        const char* call;
        std::function<float()> value;
        uint32_t bits;
    } cases[] = {
        {"Noise4(0, 0, 0, 0)", [&] { return simplex.Noise4(0, 0, 0, 0); }, 0x00000000},
        {"Noise4(0.5, 0.25, 0.125, 0)", [&] { return simplex.Noise4(0.5f, 0.25f, 0.125f, 0); }, 0x3e390eaf},
        {"Noise4(1.3, -2.7, 0.4, 0.5)", [&] { return simplex.Noise4(1.3f, -2.7f, 0.4f, 0.5f); }, 0x3e8b09dd},
        {"Noise4(10.5, 20.25, -30.75, 0)", [&] { return simplex.Noise4(10.5f, 20.25f, -30.75f, 0); }, 0xbf09f6c1},
        {"Noise4(1.3, -2.7, 0.4, 0.5) seed 7", [&] { return simplex7.Noise4(1.3f, -2.7f, 0.4f, 0.5f); }, 0xbec52d4c},
        {"simplex Fractal 1", [&] { return simplex.Fractal(1, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3e3909f2},
        {"simplex Fractal 0", [&] { return simplex.Fractal(0, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3e3909f2},
        {"simplex Fractal -5", [&] { return simplex.Fractal(-5, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3e3909f2},
        {"simplex Fractal 3", [&] { return simplex.Fractal(3, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0xbdc8b2d7},
        {"simplex Fractal 4", [&] { return simplex.Fractal(4, 0.5f, 1.3f, -2.7f, 0.4f, 2, 0.8f); }, 0x3e2569a5},
        {"simplex Fractal 3 at time 2", [&] { return simplex.Fractal(3, 2, 0, 0, 0, 2, 0.8f); }, 0xbedaa771},
        {"F1(0, 0, 0, 0)", [&] { return worley.F1(0, 0, 0, 0); }, 0x3eeafc34},
        {"F1(0, 0.5, 0.25, 0.125)", [&] { return worley.F1(0, 0.5f, 0.25f, 0.125f); }, 0x3f0ab342},
        {"F1(0.5, 1.3, -2.7, 0.4)", [&] { return worley.F1(0.5, 1.3f, -2.7f, 0.4f); }, 0x3f2356b0},
        {"F1(-0.25, 0, 0, 0)", [&] { return worley.F1(-0.25, 0, 0, 0); }, 0x3eb86538},
        {"F1(3, 1.3, -2.7, 0.4)", [&] { return worley.F1(3, 1.3f, -2.7f, 0.4f); }, 0x3f2ca032},
        {"F1(0.5, 1.3, -2.7, 0.4) seed 7", [&] { return worley7.F1(0.5, 1.3f, -2.7f, 0.4f); }, Bits(0.537551641f)},
        {"Worley Fractal 1", [&] { return worley.Fractal(1, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3f0ab342},
        {"Worley Fractal 0", [&] { return worley.Fractal(0, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3f0ab342},
        {"Worley Fractal -5", [&] { return worley.Fractal(-5, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3f0ab342},
        {"Worley Fractal 3", [&] { return worley.Fractal(3, 0, 0.5f, 0.25f, 0.125f, 2, 0.8f); }, 0x3f09f07b},
        {"Worley Fractal 4", [&] { return worley.Fractal(4, 0.5f, 1.3f, -2.7f, 0.4f, 2, 0.8f); }, 0x3f1422b6},
    };
    // The rows share the generators and jump between times, from 0 to 0.5, -0.25, 3 and back to 0,
    // so the time step that WorleyNoise stores must not carry over into a later call's value.
    for (const auto& c : cases) {
        const float value = c.value();
        EXPECT_EQ(Bits(value), c.bits) << c.call << " = " << value;
    }
}

TEST(NoiseGeneratorsTest, ConstantsAndGradients) {
    const SimplexNoise noise = Simplex(12345);
    // The usual skewing constants of 4D simplex noise: F4 = (sqrt(5) - 1) / 4, about 0.309017, and
    // G4 = (5 - sqrt(5)) / 20, about 0.138197.
    EXPECT_EQ(Bits(noise.F4), 0x3e9e377au);
    EXPECT_EQ(Bits(noise.G4), 0x3e0d8369u);
    // The sampled gradients have one zero component and three of 1 or -1. The zero is in x at
    // entries 0 and 1, y at 8, z at 16 and w at 24 and 31, which pins the order of the table.
    const struct {
        int entry;
        float x, y, z, w;
    } gradients[] = {{0, 0, 1, 1, 1}, {1, 0, 1, 1, -1}, {8, 1, 0, 1, 1}, {16, 1, 1, 0, 1}, {24, 1, 1, 1, 0}, {31, -1, -1, -1, 0}};
    for (const auto& g : gradients) {
        const SimplexNoise::Gradient& actual = noise.grad4[g.entry];
        EXPECT_EQ(std::vector<float>({actual.x, actual.y, actual.z, actual.w}), std::vector<float>({g.x, g.y, g.z, g.w}))
            << "entry " << g.entry;
    }
    const WorleyNoise worley;
    // Pins how many entries are 0, not where they are.
    EXPECT_EQ(std::count(std::begin(worley.pointCount), std::end(worley.pointCount), 0), 6);
    EXPECT_EQ(worley.seed, 12345);
}

TEST(NoiseGeneratorsTest, ThePrivateGeneratorDrawsWhatRandDraws) {
    // Equality with std::rand() holds only where the C library is glibc. The seeds include 0 and
    // both sides of the signed range, and 2000 draws go well past the 256 that one permutation
    // uses.
    for (const uint32_t seed : {0u, 1u, 2u, 7u, 12345u, 24283924u, 2147483648u, 4294967295u}) {
        std::srand(seed);
        GlibcRandom random(seed);
        for (int draw = 0; draw < 2000; ++draw) ASSERT_EQ(random.Next(), std::rand()) << "seed " << seed << ", draw " << draw;
    }
}

// Records the first two draws for seed 99, replays the first, then seeds the noise twice. If Init
// or Reseed called srand or rand, the next draw would no longer be the recorded second one.
TEST(NoiseGeneratorsTest, ReseedingLeavesTheProcessWideGeneratorAlone) {
    std::srand(99);
    const int first = std::rand(), second = std::rand();
    std::srand(99);
    EXPECT_EQ(std::rand(), first);
    SimplexNoise noise = Simplex(7);
    noise.Reseed(12345);
    EXPECT_EQ(std::rand(), second);
}

TEST(NoiseGeneratorsTest, PinnedPermutations) {
    EXPECT_EQ(Values(Simplex(12345), 16),
              (std::vector<int>{25, 244, 4, 168, 207, 11, 62, 85, 124, 146, 66, 87, 158, 183, 13, 29}));
    EXPECT_EQ(Values(Simplex(7), 8), (std::vector<int>{192, 159, 229, 41, 75, 32, 10, 73}));
    EXPECT_EQ(Values(Simplex(0), 8), (std::vector<int>{160, 202, 134, 72, 219, 155, 186, 46}));
    EXPECT_EQ(Values(Simplex(0), 512), Values(Simplex(1), 512));  // glibc seeds 0 as 1

    // Seed 4 has a tie at entries 89 and 90 that a stable sort would order 17, 40.
    const SimplexNoise seed4 = Simplex(4);
    // Equal keys are what make the order depend on the sort algorithm, so this confirms the tie
    // before the next two lines pin its order.
    EXPECT_EQ(seed4.perm[89].key, seed4.perm[90].key);
    EXPECT_EQ(seed4.perm[89].value, 40);
    EXPECT_EQ(seed4.perm[90].value, 17);
    EXPECT_EQ(Bits(seed4.Noise4(45, 0.25f, 0.5f, 0.3f)), Bits(0.038793806f));

    // Init and a later Reseed with the same seed give the same permutation.
    SimplexNoise reseeded = Simplex(7);
    // All 512 entries are compared below, so a Reseed that renewed only the first half would fail.
    reseeded.Reseed(12345);
    EXPECT_EQ(Values(reseeded, 512), Values(Simplex(12345), 512));
    EXPECT_EQ(reseeded.seed, 12345);
}

// --- the sort as it is described: introsort, heap sort at depth 0, a final insertion sort ---------

bool KeyLess(const Entry& a, const Entry& b) { return a.key < b.key; }

// Partitions until at most 16 entries are left in a range and leaves those unsorted. Each such
// range is already in its right place among the others, so InsertionSort has to follow. The budget
// limits how many partitions may be nested.
void IntroSortLoop(Entry* first, Entry* last, int budget) {
    while (last - first > 16) {
        // Out of budget, the whole remaining range is sorted here. This orders equal keys
        // differently from partitioning, so the branch shows in the permutation and not just in
        // the running time.
        if (budget == 0) {
            std::make_heap(first, last, KeyLess);
            std::sort_heap(first, last, KeyLess);
            return;
        }
        --budget;
        // The candidates are the second, middle and last entries, not the first: for 256 entries,
        // offsets 1, 128 and 255.
        Entry *a = first + 1, *b = first + (last - first) / 2, *c = last - 1, *pivot;
        // Picks the median of the three keys. With 5, 9 and 7, a is below b, b is not below c and
        // a is below c, so c with key 7 is chosen.
        if (KeyLess(*a, *b))
            pivot = KeyLess(*b, *c) ? b : KeyLess(*a, *c) ? c : a;
        else
            pivot = KeyLess(*a, *c) ? a : KeyLess(*b, *c) ? c : b;
        // Puts the pivot in front of the range being partitioned, so it stays still while the
        // scans compare with *first.
        std::iter_swap(first, pivot);
        Entry *left = first + 1, *right = last;
        // The scans have no bounds check. The pivot is a median, so an entry not below it and one
        // not above it remain to stop them. Both stop at equal keys too, so ties are swapped, and
        // that fixes their final order.
        while (true) {
            while (KeyLess(*left, *first)) ++left;
            --right;
            while (KeyLess(*first, *right)) --right;
            if (!(left < right)) break;
            std::iter_swap(left, right);
            ++left;
        }
        // Recurses into the upper part and loops on the lower one, both with the budget already
        // reduced.
        IntroSortLoop(left, last, budget);
        last = left;
    }
}

// Relies on IntroSortLoop having run: the smallest key is then among the first 16 entries, which
// is what lets the shifting loop below go without a bounds check.
void InsertionSort(Entry* first, Entry* last) {
    for (Entry* i = first + 1; i < last; ++i) {
        const Entry entry = *i;
        // Only the first 16 positions need this test. A new smallest key goes straight to the
        // front, since the shifting loop would otherwise run past the start of the array.
        if (i < first + 16 && KeyLess(entry, *first)) {
            std::move_backward(first, i, i + 1);
            *first = entry;
            continue;
        }
        Entry* j = i;
        // Stops at an equal key, so ties keep the order in which the partitioning left them.
        for (; KeyLess(entry, *(j - 1)); --j) *j = *(j - 1);
        *j = entry;
    }
}

std::vector<Entry> DescribedPermutation(uint32_t seed) {
    std::vector<Entry> entries;
    GlibcRandom random(seed);
    // Keeps the low 16 bits of each draw and reads them as signed: 0xFFFF becomes -1, so draws
    // from 0x8000 up sort before the others. Values are numbered in the order of the draws.
    for (int n = 0; n < 256; ++n) entries.push_back({int16_t(n), int16_t(random.Next() & 0xFFFF)});
    // The budget of 16 is twice log2(256), the depth limit that libstdc++'s std::sort uses for 256
    // entries.
    IntroSortLoop(entries.data(), entries.data() + 256, 16);
    InsertionSort(entries.data(), entries.data() + 256);
    return entries;
}

TEST(NoiseGeneratorsTest, ThePermutationIsTheDescribedSortOfTheDraws) {
    // A tie; the heap-sort branch; a negative seed (drawn as its unsigned pattern).
    std::vector<uint32_t> seeds = {4, 1527989, 11382233, 24283924, 4294967295u};
    for (uint32_t seed = 0; seed < 3000; ++seed) seeds.push_back(seed);
    for (const uint32_t seed : seeds) {
        const SimplexNoise noise = Simplex(int32_t(seed));
        const std::vector<Entry> expected = DescribedPermutation(seed);
        // Restarts the C generator for the key check at the end of the loop body, which must draw
        // once per value, in the order 0 to 255.
        std::srand(seed);
        std::vector<bool> seen(256, false);
        for (int n = 0; n < 256; ++n) {
            ASSERT_EQ(noise.perm[n].value, expected[n].value) << "seed " << seed << ", entry " << n;
            ASSERT_EQ(noise.perm[256 + n].value, noise.perm[n].value) << "seed " << seed;
            ASSERT_EQ(noise.perm[256 + n].key, noise.perm[n].key) << "seed " << seed;
            // The value has just been matched with an expected one from 0 to 255, so it is a valid
            // index. 256 flags set then means that no value is missing or repeated.
            seen[noise.perm[n].value] = true;
        }
        ASSERT_EQ(std::count(seen.begin(), seen.end(), true), 256) << "seed " << seed;
        ASSERT_TRUE(std::is_sorted(noise.perm.begin(), noise.perm.begin() + 256, KeyLess)) << "seed " << seed;
        for (int n = 0; n < 256; ++n) {  // each value keeps its own draw as its key
            // Always finds an entry, because the count above has shown that every value from 0 to
            // 255 is there.
            const auto entry = std::find_if(noise.perm.begin(), noise.perm.begin() + 256,
                                            [n](const Entry& e) { return e.value == n; });
            ASSERT_EQ(entry->key, int16_t(std::rand() & 0xFFFF)) << "seed " << seed;
        }
    }
}

TEST(NoiseGeneratorsTest, InitGivesThePermutationExactly512Entries) {
    // Starts from an empty, a short and an overlong table. 600 entries must shrink to 512, and
    // none of the 99s may survive.
    for (const size_t before : {0u, 100u, 600u}) {
        SimplexNoise noise;
        noise.perm.assign(before, Entry{99, 99});
        noise.Init(12345);
        EXPECT_EQ(noise.perm.size(), 512u) << before;
        EXPECT_EQ(Values(noise, 512), Values(Simplex(12345), 512)) << before;
    }
}

// --- inputs where the plain formulas go wrong --------------------------------------------------

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// With persistence -1 the amplitudes alternate: 1 - 1 = 0 for two octaves and 1 - 1 + 1 - 1 = 0
// for four, so dividing by their sum would not give a finite value. With three octaves at
// lacunarity 1 the sum is F1 - F1 + F1, which is F1 itself.
TEST(NoiseGeneratorsTest, AZeroNormaliserGivesZero) {
    SimplexNoise simplex = Simplex(12345);
    WorleyNoise worley = Worley(12345);
    EXPECT_EQ(worley.Fractal(2, 0.5f, 1.3f, -2.7f, 0.4f, 2, -1), 0.f);
    EXPECT_EQ(worley.Fractal(4, 0.5f, 1.3f, -2.7f, 0.4f, 2, -1), 0.f);
    // Here the amplitudes add up to about -0.0001 rather than exactly 0, and the result must still
    // be 0.
    EXPECT_EQ(simplex.Fractal(2, 0.5f, 1.3f, -2.7f, 0.4f, 2, -1.0001f), 0.f);
    // An odd count keeps a normaliser of 1.
    EXPECT_EQ(Bits(worley.Fractal(3, 0.5f, 1.3f, -2.7f, 0.4f, 1, -1)), Bits(worley.F1(0.5, 1.3f, -2.7f, 0.4f)));
}

// Octaves whose frequency or amplitude would be infinite, or whose amplitude is 0, are left out.
TEST(NoiseGeneratorsTest, TheOctaveSumEndsBeforeAnOctaveThatIsNoLongerDefined) {
    SimplexNoise simplex = Simplex(12345);
    WorleyNoise worley = Worley(12345);
    // sameAs is the count at which the sum has to end. At lacunarity 2 the frequencies 2^0 to
    // 2^127 make 128 octaves; at persistence 10 the amplitudes 10^0 to 10^38 make 39, as 10^39
    // overflows a float.
    const struct {
        const char* label;
        int32_t octaves, sameAs;
        float lacunarity, persistence;
    } cases[] = {
        {"lacunarity 2: 2^127 is the last finite frequency", 200, 128, 2, 0.8f},
        {"persistence 10: 1e38 is the last finite amplitude", 60, 39, 1.1f, 10},
        {"persistence 0: one octave", 5, 1, 2, 0},
        {"lacunarity NaN", 4, 1, kNaN, 0.8f},
    };
    for (const auto& c : cases) {
        const float s = simplex.Fractal(c.octaves, 0.3f, 0.5f, -0.75f, 0.125f, c.lacunarity, c.persistence);
        const float w = worley.Fractal(c.octaves, 0.3f, 0.5f, -0.75f, 0.125f, c.lacunarity, c.persistence);
        EXPECT_TRUE(std::isfinite(s) && std::isfinite(w)) << c.label;
        // Equal bits mean that a dropped octave is missing from the normaliser as well as from the
        // sum.
        EXPECT_EQ(Bits(s), Bits(simplex.Fractal(c.sameAs, 0.3f, 0.5f, -0.75f, 0.125f, c.lacunarity, c.persistence)))
            << c.label;
        EXPECT_EQ(Bits(w), Bits(worley.Fractal(c.sameAs, 0.3f, 0.5f, -0.75f, 0.125f, c.lacunarity, c.persistence)))
            << c.label;
    }
}

// Positions and times far beyond the 32-bit range of the cells (clean under UBSan as well).
TEST(NoiseGeneratorsTest, HugeAndNonFiniteInputs) {
    SimplexNoise simplex = Simplex(12345);
    WorleyNoise worley = Worley(12345);
    const struct {
        const char* label;
        float time, x, scale;
        int32_t octaves;
        bool worleyNaN;
    } cases[] = {
        {"31 octaves at lacunarity 2", 0.5f, 1.3f, 1, 31, false},
        {"64 octaves at lacunarity 2 beyond 2^63 cells", 0.5f, 10.f, 1, 64, false},
        {"200 octaves at lacunarity 2: infinite positions", 0.5f, 1.3f, 1, 200, false},
        {"time 100 over 26 octaves", 100, 1.3f, 1, 26, false},
        {"time 3e9", 3e9f, 1.3f, 1, 1, false},
        {"position 1e10", 0, 1e10f, 1, 1, false},
        {"position 1e18", 0, 1e18f, 1, 1, false},
        {"position -1e18", 0.5f, -1e18f, 1, 1, false},
        {"position beyond 2^63 cells", 0, 3e38f, 1, 1, true},
        {"scaled position infinite", 0, 3e38f, 10, 1, true},
        {"time NaN", kNaN, 1.3f, 1, 1, true},
        {"time infinite", kInfinity, 1.3f, 1, 1, true},
        {"position NaN", 0, kNaN, 1, 1, true},
    };
    for (const auto& c : cases) {
        // In the scaled row, 3e38 x 10 is above the largest float, about 3.4e38, so x becomes
        // infinite.
        const float x = c.x * c.scale;
        const float w = worley.Fractal(c.octaves, c.time, x, -2.7f, 0.4f, 2, 0.8f);
        // A single octave at x = 3e38 gives NaN, but 64 octaves from x = 10 must not, although the
        // last reaches 10 x 2^63 cells. A later octave out of range may not spoil the sum.
        EXPECT_EQ(std::isnan(w), c.worleyNaN) << c.label << ": " << w;
        if (!c.worleyNaN) {
            EXPECT_LE(w, 1.f) << c.label;
            EXPECT_GT(w, -0.5f) << c.label;
        }
        // Simplex noise is NaN for a NaN coordinate and 0 beyond the cells it can tell apart.
        const float s = simplex.Fractal(c.octaves, c.time, x, -2.7f, 0.4f, 2, 0.8f);
        // Infinite times and positions take the other branch. Its bound also rules out NaN, since
        // a comparison with NaN fails.
        if (std::isnan(c.time) || std::isnan(c.x))
            EXPECT_TRUE(std::isnan(s)) << c.label;
        else
            EXPECT_LE(std::abs(s), 1.f) << c.label << ": " << s;
    }
}

TEST(NoiseGeneratorsTest, WorleyNoiseIsContinuousAcrossIntegerTimes) {
    WorleyNoise worley = Worley(12345);
    for (const double time : {-2.0, 0.0, 1.0, 3.0, 17.0}) {
        for (const float x : {0.f, 1.3f, -5.25f, 40.f}) {
            // Takes the closest double below the integer time, which belongs to the previous time
            // step, so the end of one step is compared with the start of the next.
            const float before = worley.F1(std::nextafter(time, -1e9), x, -2.7f, 0.4f);
            const float at = worley.F1(time, x, -2.7f, 0.4f);
            EXPECT_NEAR(before, at, 1e-5f) << "time " << time << ", x " << x;
            EXPECT_LE(at, 1.f);
        }
    }
    // Called only for the step it stores: -0.25 rounds down to -1, where truncation would give 0.
    worley.F1(-0.25, 0, 0, 0);
    EXPECT_EQ(worley.timeStep, -1);
}

}  // namespace
}  // namespace halvarn

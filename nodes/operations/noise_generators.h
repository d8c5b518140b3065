// The noise node's generators: four-dimensional simplex noise with the time as fourth coordinate,
// animated cellular (Worley) noise, and their fractal sums over octaves.
//
// Results are pinned to the last bit: the file is compiled without contraction of multiply-adds,
// and every sum and product below is formed in the order written, in single precision unless the
// comment says double.
#pragma once

#include <cstdint>
#include <vector>

namespace halvarn {

/// glibc's rand() (its TYPE_3 additive feedback generator) on a state of its own: the same numbers
/// for the same seed, without touching the process-wide generator.
class GlibcRandom {
public:
    explicit GlibcRandom(uint32_t seed);
    /// The next number in [0, 2^31 - 1], as rand() would give it after srand(seed).
    int32_t Next();

private:
    static constexpr int kDegree = 31, kSeparation = 3;
    uint32_t m_state[kDegree];
    int m_front = kSeparation, m_rear = 0;
};

/// Four-dimensional simplex noise over a permutation drawn for a 32-bit seed.
struct SimplexNoise {
    struct Gradient {
        float x, y, z, w;
    };
    struct PermEntry {
        int16_t value;
        int16_t key;
    };

    float F4 = 0.f;  // skew factor (sqrt(5) - 1) / 4
    float G4 = 0.f;  // unskew factor (5 - sqrt(5)) / 20
    Gradient grad4[32] = {};
    int32_t seed = 0;
    std::vector<PermEntry> perm;  // 512 entries once initialised: 0..255 sorted by key, then a copy

    /// Sets the constants and tables, gives perm 512 entries and draws the permutation of the seed.
    void Init(int32_t newSeed);
    /// Draws the permutation of the seed; perm must hold 512 entries.
    void Reseed(int32_t newSeed);
    /// About -1 to 1; 0 at the origin.
    float Noise4(float x, float y, float z, float w) const;
    /// Normalised sum of Noise4 at (x, y, z, time) times the octave frequencies.
    float Fractal(int32_t octaves, float time, float x, float y, float z, float lacunarity,
                  float persistence) const;
};

/// Animated Worley noise F1: 1 at a feature point, falling with the distance to the nearest one;
/// each point moves along a cubic through its positions at the integer times around the time.
struct WorleyNoise {
    struct Position {
        float x, y, z;
    };

    int32_t seed = 12345;  // added to every cell hash
    int32_t pointCount[256];
    float density = 0.22119445f;  // positions are scaled by it before the cell lookup
    float normaliser = 0.71667f;  // the nearest distance is divided by it
    int32_t timeStep = 0;         // floor of the time of the last F1, written by every F1

    WorleyNoise();
    /// Lowers the squared distance F to the nearest of the cell's points at time fraction t.
    void TestCell(int64_t a, int64_t b, int64_t c, const Position& position, float t, float& F) const;
    /// NaN where no feature point is found: a position or time that is not finite, or a scaled
    /// position beyond 2^63 cells.
    float F1(double time, float x, float y, float z);
    /// Normalised sum of F1 over the octave frequencies.
    float Fractal(int32_t octaves, float time, float x, float y, float z, float lacunarity, float persistence);
};

}  // namespace halvarn

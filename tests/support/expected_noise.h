// The fractal noise the noise node should add, from the project's own generators, for tests that
// compute the node's result themselves.
#pragma once

#include "operations/noise_generators.h"

#include <functional>
#include <memory>

namespace halvarn::test {

/// Worley noise for noiseType 0, else simplex noise, with the parameters' seed, octaves, time,
/// lacunarity and persistence (any struct with those fields).
template <class ParametersT>
std::function<float(float, float, float)> ExpectedFractalNoise(const ParametersT& p) {
    if (p.noiseType == 0) {
        auto worley = std::make_shared<WorleyNoise>();
        worley->seed = p.seed;
        return [worley, p](float x, float y, float z) {
            return worley->Fractal(p.octaves, p.time, x, y, z, p.lacunarity, p.persistence);
        };
    }
    auto simplex = std::make_shared<SimplexNoise>();
    simplex->Init(p.seed);
    return [simplex, p](float x, float y, float z) {
        return simplex->Fractal(p.octaves, p.time, x, y, z, p.lacunarity, p.persistence);
    };
}

}  // namespace halvarn::test

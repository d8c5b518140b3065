#!/usr/bin/env python3
"""Generates the example geometry in this folder: every file below is made by this script, from
nothing but the formulas in it (no outside source).

  knot.obj       a (2,3) torus knot tube: closed, manifold, outward-facing triangles (ASCII OBJ)
  knot.ply       the same mesh as binary little-endian PLY
  particles.ply  200 particles with radius and velocity (ASCII PLY)

Usage: python3 make_example_mesh.py [--along N] [--around N] [output folder]
  output folder  default: the folder of this script
  --along N      rings along the knot (default 160)
  --around N     points per ring (default 16); a finer knot has 2 x along x around triangles
Python 3 standard library only; the output is the same on every run.
"""

import argparse
import math
import os
import random
import struct

# The knot winds P times around the torus's axis and Q times through its hole.
P, Q = 2, 3
TORUS_RADIUS = 0.6    # from the centre to the middle of the torus tube the knot lies on
TORUS_SPREAD = 0.25   # how far the knot strays from that middle
TUBE_RADIUS = 0.12    # thickness of the knot's own tube
SAMPLES_ALONG = 160   # rings along the knot (--along)
SAMPLES_AROUND = 16   # points per ring (--around)

PARTICLE_COUNT = 200
PARTICLE_SEED = 20240611


# --- small vector arithmetic -------------------------------------------------------------------

def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def length(a):
    return math.sqrt(dot(a, a))


def normalize(a):
    return scale(a, 1.0 / length(a))


def rotate_about(v, axis, angle):
    """Rotates v about the unit axis (Rodrigues)."""
    c, s = math.cos(angle), math.sin(angle)
    return add(add(scale(v, c), scale(cross(axis, v), s)), scale(axis, dot(axis, v) * (1.0 - c)))


# --- the knot ----------------------------------------------------------------------------------

def knot_point(t):
    radial = TORUS_RADIUS + TORUS_SPREAD * math.cos(Q * t)
    return (radial * math.cos(P * t), radial * math.sin(P * t), TORUS_SPREAD * math.sin(Q * t))


def centre_line():
    return [knot_point(2.0 * math.pi * i / SAMPLES_ALONG) for i in range(SAMPLES_ALONG)]


def tangents(centres):
    n = len(centres)
    return [normalize(sub(centres[(i + 1) % n], centres[i - 1])) for i in range(n)]


def closed_frames(tangent_list):
    """Normals that turn as little as possible along the loop, with the twist left over after one
    round spread evenly so that the last ring meets the first."""
    first = tangent_list[0]
    seed = (0.0, 0.0, 1.0) if abs(first[2]) < 0.9 else (1.0, 0.0, 0.0)
    normals = [normalize(cross(first, seed))]
    for t in tangent_list[1:]:
        previous = normals[-1]
        normals.append(normalize(sub(previous, scale(t, dot(previous, t)))))
    back = normals[-1]
    back = normalize(sub(back, scale(first, dot(back, first))))
    twist = math.atan2(dot(cross(back, normals[0]), first), dot(back, normals[0]))
    n = len(tangent_list)
    corrected = [rotate_about(normals[i], tangent_list[i], twist * i / n) for i in range(n)]
    return [(normal, cross(t, normal)) for normal, t in zip(corrected, tangent_list)]


def knot_mesh():
    centres = centre_line()
    tangent_list = tangents(centres)
    frames = closed_frames(tangent_list)
    points = []
    for centre, (normal, binormal) in zip(centres, frames):
        for j in range(SAMPLES_AROUND):
            angle = 2.0 * math.pi * j / SAMPLES_AROUND
            offset = add(scale(normal, math.cos(angle)), scale(binormal, math.sin(angle)))
            points.append(add(centre, scale(offset, TUBE_RADIUS)))

    def index(i, j):
        return (i % SAMPLES_ALONG) * SAMPLES_AROUND + j % SAMPLES_AROUND

    triangles = []
    for i in range(SAMPLES_ALONG):
        for j in range(SAMPLES_AROUND):
            a, b, c, d = index(i, j), index(i + 1, j), index(i + 1, j + 1), index(i, j + 1)
            triangles += [(a, b, c), (a, c, d)]
    if signed_volume(points, triangles) < 0.0:
        triangles = [(a, c, b) for a, b, c in triangles]
    return centres, points, triangles


# --- checks: the mesh must be fit to turn into a level set -------------------------------------

def signed_volume(points, triangles):
    return sum(dot(points[a], cross(points[b], points[c])) for a, b, c in triangles) / 6.0


def check_closed_and_oriented(points, triangles):
    edges = set()
    for tri in triangles:
        if len(set(tri)) != 3:
            raise SystemExit("degenerate triangle %r" % (tri,))
        for k in range(3):
            edge = (tri[k], tri[(k + 1) % 3])
            if edge in edges:
                raise SystemExit("edge %r used twice in one direction" % (edge,))
            edges.add(edge)
    if any((b, a) not in edges for a, b in edges):
        raise SystemExit("the mesh has a border")
    if len(points) - len(edges) // 2 + len(triangles) != 0:
        raise SystemExit("the mesh is not a single torus-like surface")
    if signed_volume(points, triangles) <= 0.0:
        raise SystemExit("the triangles face inwards")


def check_tube_clear_of_itself(centres):
    """Strands far apart along the knot must stay more than a tube's width apart in space,
    and the knot must not bend tighter than the tube."""
    n = len(centres)
    arc = [0.0]
    for i in range(1, n + 1):
        arc.append(arc[-1] + length(sub(centres[i % n], centres[i - 1])))
    total = arc[-1]
    for i in range(n):
        for k in range(i + 1, n):
            along = min(arc[k] - arc[i], total - (arc[k] - arc[i]))
            if along > 4.0 * TUBE_RADIUS and length(sub(centres[i], centres[k])) < 2.4 * TUBE_RADIUS:
                raise SystemExit("the tube would pass through itself near samples %d and %d" % (i, k))
    for i in range(n):
        before, here, after = centres[i - 1], centres[i], centres[(i + 1) % n]
        turn = math.acos(max(-1.0, min(1.0, dot(normalize(sub(here, before)), normalize(sub(after, here))))))
        if turn > 0.0 and length(sub(after, here)) / turn < 1.5 * TUBE_RADIUS:
            raise SystemExit("the knot bends tighter than its tube near sample %d" % i)


# --- writing -----------------------------------------------------------------------------------

def rounded(points):
    """The coordinates as the OBJ holds them, so that the PLY carries the same mesh."""
    return [tuple(float("%.6f" % c) + 0.0 for c in p) for p in points]  # + 0.0 turns -0.0 into 0.0


def write_obj(path, points, triangles):
    lines = ["# (%d,%d) torus knot tube, %d points, %d triangles." % (P, Q, len(points), len(triangles)),
             "# Generated by make_example_mesh.py in this folder."]
    lines += ["v %.6f %.6f %.6f" % p for p in points]
    lines += ["f %d %d %d" % (a + 1, b + 1, c + 1) for a, b, c in triangles]
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


def write_binary_ply(path, points, triangles):
    header = ("ply\nformat binary_little_endian 1.0\n"
              "comment (%d,%d) torus knot tube, generated by make_example_mesh.py\n"
              "element vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
              "element face %d\nproperty list uchar int vertex_indices\nend_header\n"
              % (P, Q, len(points), len(triangles)))
    body = bytearray()
    for p in points:
        body += struct.pack("<3f", *p)
    for tri in triangles:
        body += struct.pack("<B3i", 3, *tri)
    with open(path, "wb") as out:
        out.write(header.encode("ascii") + bytes(body))


def particles():
    """A swirling cloud: points in a flattened ball, each moving around the vertical axis and a
    little upwards, the faster the farther out."""
    rng = random.Random(PARTICLE_SEED)
    result = []
    while len(result) < PARTICLE_COUNT:
        x, y, z = (rng.uniform(-1.0, 1.0) for _ in range(3))
        if x * x + y * y + z * z > 1.0:
            continue
        position = (0.8 * x, 0.8 * y, 0.4 * z)
        radius = rng.uniform(0.03, 0.08)
        velocity = (-0.6 * position[1], 0.6 * position[0], 0.1 + 0.05 * rng.uniform(-1.0, 1.0))
        result.append(position + (radius,) + velocity)
    return result


def write_particles(path, rows):
    lines = ["ply", "format ascii 1.0",
             "comment swirling particles, generated by make_example_mesh.py",
             "element vertex %d" % len(rows)]
    lines += ["property float %s" % name for name in ("x", "y", "z", "radius", "vx", "vy", "vz")]
    lines += ["end_header"]
    lines += [" ".join("%.6f" % value for value in row) for row in rows]
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


def main():
    global SAMPLES_ALONG, SAMPLES_AROUND
    parser = argparse.ArgumentParser(description="Writes knot.obj, knot.ply and particles.ply.")
    parser.add_argument("folder", nargs="?", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--along", type=int, default=SAMPLES_ALONG, help="rings along the knot")
    parser.add_argument("--around", type=int, default=SAMPLES_AROUND, help="points per ring")
    arguments = parser.parse_args()
    if arguments.along < 16 or arguments.around < 3:
        parser.error("the knot needs at least 16 rings of at least 3 points")
    SAMPLES_ALONG, SAMPLES_AROUND = arguments.along, arguments.around
    folder = arguments.folder
    centres, points, triangles = knot_mesh()
    check_tube_clear_of_itself(centres)
    points = rounded(points)
    check_closed_and_oriented(points, triangles)
    write_obj(os.path.join(folder, "knot.obj"), points, triangles)
    write_binary_ply(os.path.join(folder, "knot.ply"), points, triangles)
    write_particles(os.path.join(folder, "particles.ply"), particles())
    print("%d points, %d triangles; %d particles" % (len(points), len(triangles), PARTICLE_COUNT))


if __name__ == "__main__":
    main()

"""The turning tray mark's alpha, drawn the way the app draws its frames: a ring with two crossed
ellipses at 44 x 44 pixels, the ellipses turned 5 degrees a frame, with or without the unread dot at
the top right. Written apart from the app's own code, from the same numbers, so the app's frames can
be checked against it and the resting pictures are the app's frame 0."""
import math

SIDE = 44
C = 22.0
HALF_DIAGONAL = 0.7072


def ellipse_dist(px, py, a, b, cache):
    if cache is not None and cache[0] is not None and not math.isnan(cache[0]):
        e, steps = cache[0], 3
    else:
        e, steps = math.atan2(a * py, b * px), 6
    for _ in range(steps):
        c, s = math.cos(e), math.sin(e)
        f = a * c - px
        g = b * s - py
        n = -a * s * f + b * c * g
        h = (a * s) * (a * s) + (b * c) * (b * c) - a * c * f - b * s * g
        if h == 0:
            break
        e = e - n / h
    if cache is not None:
        cache[0] = e
    dx = a * math.cos(e) - px
    dy = b * math.sin(e) - py
    return math.sqrt(dx * dx + dy * dy)


def ring(x, y, cache):
    dx, dy = x - C, y - C
    return abs(math.sqrt(dx * dx + dy * dy) - 17.5)


def ellipse(a, b, theta):
    c, s = math.cos(theta), math.sin(theta)

    def dist(x, y, cache):
        dx, dy = x - C, y - C
        return ellipse_dist(dx * c - dy * s, dx * s + dy * c, a, b, cache)

    return dist


def disc(cx, cy):
    def dist(x, y, cache):
        dx, dy = x - cx, y - cy
        return math.sqrt(dx * dx + dy * dy)

    return dist


def strokes(i):
    return [(ring, 1.5),
            (ellipse(8.5, 17.5, i * math.pi / 36 - 23 * math.pi / 180), 1.2),
            (ellipse(17.5, 5.5, i * math.pi / 36 - (-23) * math.pi / 180), 1.2)]


def coverage(shape, x, y):
    dist, reach = shape
    cache = [float("nan")]
    d = dist(x + 0.5, y + 0.5, cache)
    if d <= reach - HALF_DIAGONAL:
        return 1.0
    if d >= reach + HALF_DIAGONAL:
        return 0.0
    count = 0
    for j in range(8):
        for k in range(8):
            start = [cache[0]]
            if dist(x + (j + 0.5) / 8, y + (k + 0.5) / 8, start) <= reach:
                count += 1
    return count * 0.015625


def round_half_away(v):
    f = math.floor(v)
    return int(f + 1) if v - f >= 0.5 else int(f)


def alpha(i, dot):
    """The frame's alpha values, row by row from the top."""
    shapes = strokes(i)
    clear, fill = (disc(35, 9), 7.4), (disc(35, 9), 4.8)
    out = []
    for y in range(SIDE):
        for x in range(SIDE):
            keep = 1.0
            for s in shapes:
                keep *= 1 - coverage(s, x, y)
            ink = 1 - keep
            if dot:
                c1, c2 = coverage(clear, x, y), coverage(fill, x, y)
                ink = ink * (1 - c1) * (1 - c2) + c2
            out.append(round_half_away(255 * ink) % 256)
    return out

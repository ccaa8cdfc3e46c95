def total(x, coeffs):
    return sum(float(a) * x[i] for i, a in enumerate(coeffs))

from knapsack_terms import total


def weight_limit(x, weights, cap):
    return total(x, weights) <= cap

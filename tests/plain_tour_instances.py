"""The time-window and multi-agent tour instances written plainly: one
scalar np.random.choice per pair of cities, drawn from numpy's global
generator in the order the demos draw. The reference of the tour-instance
tests and the baseline of bench_tour_instances.py."""
import numpy as np
import pandas as pd

WINDOW_VALUES = [0.2, 0.3, 0.4, 0.5, 0.6, 0.7]
AGENT_VALUES = [4, 5, 6, 7, 8, 9, 10]
WINDOW_COLUMNS = ["distances", "num_cities", "time_window_start", "time_window_end"]
AGENT_COLUMNS = ["num_cities", "num_agents", "distances"]


def literal_graph(num_cities, values):
    matrix = np.zeros((num_cities, num_cities))
    for i in range(num_cities):
        for j in range(i + 1, num_cities):
            v = np.random.choice(values)
            matrix[i, j] = v
            matrix[j, i] = v
    return matrix


def literal_windows(n, num_cities, num_cities_with_time_window):
    P_val = []
    for _ in range(n):
        distances = literal_graph(num_cities, WINDOW_VALUES)
        time_window_start = [-1] * num_cities
        time_window_end = [-1] * num_cities
        indices = np.random.choice(num_cities, size=num_cities_with_time_window, replace=False)
        for i in indices:
            start = np.random.randint(8, 12)
            time_window_start[i] = start
            time_window_end[i] = start + 2
        P_val.append([distances, num_cities, time_window_start, time_window_end])
    return pd.DataFrame(P_val, columns=WINDOW_COLUMNS)


def literal_agents(n, num_cities, num_agents):
    P_val = [[num_cities, num_agents, literal_graph(num_cities, AGENT_VALUES)] for _ in range(n)]
    return pd.DataFrame(P_val, columns=AGENT_COLUMNS)

"""The greedy constant search as a straightforward Python loop.

The baseline of bench_constant_tuning.py, and the reference the tests compare
the extension with call by call. Limits may come in either order: a position's
range is the sorted pair, its step the absolute difference over numSteps.
"""
import copy

import numpy as np

_FIRST = object()  # the pass's first call hands over no selection


def _search(c_lin, info_dict, measure, min_bounds, max_bounds, max_iterations, numSteps, rebuild, info):
    best_c_lin = copy.deepcopy(c_lin)
    running_average_pre = []
    try:
        iteration = 0
        while iteration < max_iterations:
            indices = np.arange(len(c_lin))
            np.random.shuffle(indices)
            current_error, selected_indices = measure(c_lin, _FIRST)
            improvement_found = False
            for i in indices:
                step_size = abs(max_bounds[i] - min_bounds[i]) / numSteps
                if step_size < 1e-7:
                    continue
                candidate_steps = [step_size, -step_size]
                np.random.shuffle(candidate_steps)
                lo = min(min_bounds[i], max_bounds[i])
                hi = max(min_bounds[i], max_bounds[i])
                for step in candidate_steps:
                    candidate_c_lin = copy.deepcopy(c_lin)
                    candidate_c_lin[i] += step
                    candidate_c_lin[i] = np.clip(candidate_c_lin[i], lo, hi)
                    candidate_error, _ = measure(candidate_c_lin, selected_indices)
                    if candidate_error < current_error:
                        c_lin = best_c_lin = candidate_c_lin
                        improvement_found = True
                        break
                if improvement_found:
                    break
            running_average_pre.append(current_error)
            running_average_pre = running_average_pre[-10:]
            print("Epoch " + str(iteration) + " / " + str(max_iterations) + ": " + str(np.mean(running_average_pre)))
            iteration += 1
    except KeyboardInterrupt:
        info(1, "Training interrupted by user.")
    return rebuild(best_c_lin, info_dict)


def greedy_search(c_lin, info_dict, get_error, min_bounds, max_bounds, max_iterations, numSteps, rebuild, info):
    def measure(vector, selected):
        if selected is _FIRST:
            return get_error(vector, info_dict)
        return get_error(vector, info_dict, selected)

    return _search(c_lin, info_dict, measure, min_bounds, max_bounds, max_iterations, numSteps, rebuild, info)


def greedy_search_pyomo(c_lin, info_dict, all_pyomo_vars, all_pyomo_vars_A, get_error, min_bounds, max_bounds,
                        max_iterations, numSteps, rebuild, info):
    def measure(vector, selected):
        if selected is _FIRST:
            return get_error(vector, info_dict, all_pyomo_vars, all_pyomo_vars_A)
        return get_error(vector, info_dict, all_pyomo_vars, all_pyomo_vars_A, selected)

    return _search(c_lin, info_dict, measure, min_bounds, max_bounds, max_iterations, numSteps, rebuild, info)

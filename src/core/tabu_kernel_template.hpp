// The source of the compiled tabu-search kernel: a small Python module whose
// one function, optimize_func_tabusearch, numba compiles and caches. The
// placeholders OBJECTIVE_FUNCTION (the rewritten objective), PROBLEM_VARIABLES
// (the bindings of constants and problem variables) and FUNCTION_CALL (the
// objective's call, seven times) are filled before the module is written.
// Plain data: the one copy, used by the tabu-search module and the lab.
#pragma once
#include <string_view>

namespace tovarin::core {

inline constexpr std::string_view kTabuKernelTemplate = R"KERNEL(
from numba import njit
import numpy as np
import time
from numba import objmode
from numba.typed import List

# One time-limited tabu search over the decision variables, compiled by numba.
# The objective is pasted in as a nested function of the kernel, the constants
# and problem variables are bound by name from tuple_of_problem_vars, and every
# evaluation calls the objective with the working arrays themselves.


@njit(cache=True)
def optimize_func_tabusearch(tuple_of_decision_vars, tuple_of_problem_vars, maximize, min_evaluations,
                             cont_divisor, tabu_size, minimum_bounds, maximum_bounds, types, time_limit,
                             reset_after, previous_solutions, min_distance):

OBJECTIVE_FUNCTION
    # The caller passes at least the start solution; without it there is
    # nothing to search from and no result.
    if len(previous_solutions) == 0:
        return

    # 100 scan orders per decision variable, drawn once and reused in turn,
    # each an int64 array that the sweeps read without list calls.
    indices = List()
    for var_no in range(len(tuple_of_decision_vars)):
        size = tuple_of_decision_vars[var_no].size
        orders = List()
        for _ in range(100):
            order = np.random.permutation(size)
            orders.append(order)
        indices.append(orders)

    PROBLEM_VARIABLES

    # The working arrays are the start arrays themselves: moves are tried in
    # place through flat views and undone after each evaluation. The tuple
    # holds them (the driver passes arrays of one type), so that an objective
    # call reaches them without a list lookup.
    decision_vars = tuple_of_decision_vars
    tabu_lists = List()
    for var_no in range(len(tuple_of_decision_vars)):
        tabu_lists.append(np.zeros(tuple_of_decision_vars[var_no].size, dtype=np.int64))
    num_decision_vars = len(decision_vars)
    worst = -np.inf if maximize else np.inf
    # Objective values are kept as float64 throughout, so that an objective
    # returning ints still gives a float result.

    def _is_better(val_new, val_old):
        if maximize:
            return val_new > val_old
        return val_new < val_old

    def _reset():
        # New random values everywhere; every tabu counter cleared.
        for var_no in range(num_decision_vars):
            flat = decision_vars[var_no].reshape(decision_vars[var_no].size)
            vtype = types[var_no]
            low = minimum_bounds[var_no]
            high = maximum_bounds[var_no]
            for k in range(flat.size):
                if vtype == 0:
                    flat[k] = np.random.randint(0, 2)
                elif vtype == 2:
                    flat[k] = low + np.random.rand() * (high - low)
                else:
                    flat[k] = np.random.randint(int(low), int(high) + 1)
            tabu_lists[var_no][:] = 0

    def _evaluate_numpy(arr, type, minimum, maximum, index):
        # The best value reachable by changing one scalar, and that scalar's
        # new value; the old value is back in place before every return.
        flat = arr.reshape(arr.size)
        old = flat[index]
        best_obj = worst
        best_val = old
        if type == 0:
            flat[index] = 1.0 - old
            value = FUNCTION_CALL
            flat[index] = old
            return float(value), 1.0 - old
        # Integer and continuous: a step search per direction from the old
        # value; the step doubles while the local best improves, and a
        # candidate that beats the direction's best but not the local best is
        # evaluated once more, which ends the direction.
        if type == 1:
            for direction in (-1.0, 1.0):
                direction_best = worst
                step = direction
                stopped = False
                while not stopped:
                    cand = old + step
                    if cand <= minimum:
                        cand = float(minimum)
                        stopped = True
                    if cand >= maximum:
                        cand = float(maximum)
                        stopped = True
                    if abs(cand - old) > 0.5:
                        flat[index] = cand
                        value = FUNCTION_CALL
                        value = float(value)
                        if _is_better(value, direction_best):
                            direction_best = value
                        else:
                            stopped = True
                        if _is_better(value, best_obj):
                            best_obj = value
                            best_val = cand
                            step *= 2.0
                    else:
                        # A pass that evaluates nothing would repeat itself.
                        stopped = True
            flat[index] = old
            return best_obj, best_val
        if type == 2:
            delta = (maximum - minimum) / cont_divisor
            for direction in (-1.0, 1.0):
                direction_best = worst
                step = direction * delta
                stopped = False
                while not stopped:
                    cand = old + step
                    if cand <= minimum:
                        cand = float(minimum)
                        stopped = True
                    if cand >= maximum:
                        cand = float(maximum)
                        stopped = True
                    if abs(cand - old) > delta / 2:
                        flat[index] = cand
                        value = FUNCTION_CALL
                        value = float(value)
                        if _is_better(value, direction_best):
                            direction_best = value
                        else:
                            stopped = True
                        if _is_better(value, best_obj):
                            best_obj = value
                            best_val = cand
                            step *= 2.0
                    else:
                        # A step too small to move the value ends the direction.
                        stopped = True
            flat[index] = old
            return best_obj, best_val
        # Categorical: every other category of the range.
        low = int(minimum)
        high = int(maximum)
        for i in range(int(maximum - minimum) + 1):
            cand = low + i
            if cand > high:
                cand = high
            if abs(cand - old) > 0.5:
                flat[index] = cand
                value = FUNCTION_CALL
                value = float(value)
                if _is_better(value, best_obj):
                    best_obj = value
                    best_val = float(cand)
        flat[index] = old
        return best_obj, best_val

    def _diversification_move(arr, vtype, minimum, maximum, index):
        # The least bad of (at most) two candidates far from the current value.
        # best holds best_obj and best_val: _try writes them, and an inner
        # function must not rebind a name of its enclosing function.
        flat = arr.reshape(arr.size)
        old = flat[index]
        span_width = maximum - minimum
        min_dist = 0.10 * span_width
        best = np.empty(2)
        best[0] = worst
        best[1] = old
        if span_width < 1e-8:
            return worst, float(maximum)

        def _clamp(x):
            if x < minimum:
                return float(minimum)
            if x > maximum:
                return float(maximum)
            return x

        def _try(cand):
            if abs(cand - old) < min_dist or cand == best[1]:
                return False
            flat[index] = cand
            value = FUNCTION_CALL
            value = float(value)
            if _is_better(value, best[0]):
                best[0] = value
                best[1] = cand
            return True

        trials_done = 0
        draws = 0
        # A value that accepts no candidate (a binary 0.5, a range below 1)
        # stops after 64 draws instead of drawing forever.
        while trials_done < 2 and draws < 64:
            draws += 1
            if vtype == 0:
                if _try(1.0 - old):
                    trials_done += 1
                    break
            elif vtype == 2:
                if _try(_clamp(minimum + np.random.rand() * span_width)):
                    trials_done += 1
            else:
                span = int(maximum - minimum) + 1
                if _try(float(minimum + np.random.randint(0, span))):
                    trials_done += 1
                    if span_width < 2.5:
                        break
        flat[index] = old
        if trials_done == 0:
            return worst, float(maximum)
        return best[0], best[1]

    # Value of the start.
    value = FUNCTION_CALL
    current_obj_value = float(value)
    best_obj_value_since_last_reset = current_obj_value
    overall_best_obj_value = current_obj_value
    iterations_since_last_reset = 0
    overall_best_decision_vars = List()
    for var_no in range(num_decision_vars):
        overall_best_decision_vars.append(decision_vars[var_no].copy())
    max_iterations = 10
    counter = 0
    with objmode(start_time="float64"):
        start_time = time.perf_counter()
    # Compilation, the scan orders and the first evaluation lie outside the
    # budget: the clock starts here.

    while counter < max_iterations:
        # Re-estimate the number of iterations the budget allows.
        if counter + 1 == max_iterations or counter == 20 or counter == 50 or counter == 100 or \
                counter == 200 or counter == 400 or counter == 1000 or counter == 2000 or \
                counter == 5000 or counter == 10000:
            with objmode(now="float64"):
                now = time.perf_counter()
            estimate = 2.0 ** 62
            if counter > 0:
                time_per_iteration = (now - start_time) / counter
                if time_per_iteration > 0:
                    estimate = time_limit / time_per_iteration
            if not estimate >= 0.0:
                estimate = 0.0
            if estimate > 2.0 ** 62:
                estimate = 2.0 ** 62
            max_iterations = int(estimate)
            # At least 10 iterations run: the first estimate comes at counter 9,
            # and an estimate of 10 or less ends the loop with counter 10.

        iteration_best_value = current_obj_value
        iteration_best_new = 0.0
        iteration_best_var = 0
        iteration_best_index = 0
        improved = False
        moved = False
        # Tabu counters drop before the sweeps: a scalar moved with tenure t
        # sits out the next t - 1 iterations.
        for var_no in range(num_decision_vars):
            counters = tabu_lists[var_no]
            for k in range(counters.size):
                if counters[k] > 0:
                    counters[k] -= 1

        order_no = counter % 100
        # Greedy sweep: per variable, its scalars in this iteration's order;
        # once an improvement is known, a variable is left after
        # min_evaluations evaluations.
        for var_no in range(num_decision_vars):
            counters = tabu_lists[var_no]
            evaluations = 0
            for index in indices[var_no][order_no]:
                if counters[index] > 0:
                    continue
                value, new_value = _evaluate_numpy(decision_vars[var_no], types[var_no], minimum_bounds[var_no],
                                                   maximum_bounds[var_no], index)
                evaluations += 1
                if _is_better(value, iteration_best_value):
                    iteration_best_value = value
                    iteration_best_new = new_value
                    iteration_best_var = var_no
                    iteration_best_index = index
                    improved = True
                    moved = True
                if improved and evaluations >= min_evaluations:
                    break

        if not improved:
            # Nothing improves: the far move that hurts least.
            iteration_best_value = worst
            for var_no in range(num_decision_vars):
                counters = tabu_lists[var_no]
                for index in indices[var_no][order_no]:
                    if counters[index] > 0:
                        continue
                    value, new_value = _diversification_move(decision_vars[var_no], types[var_no],
                                                             minimum_bounds[var_no], maximum_bounds[var_no], index)
                    if _is_better(value, iteration_best_value):
                        iteration_best_value = value
                        iteration_best_new = new_value
                        iteration_best_var = var_no
                        iteration_best_index = index
                        moved = True

        counter += 1
        # No candidate at all (every scalar tabu, or no value that compares
        # as better): no move, the current state stays.
        if moved:
            target = decision_vars[iteration_best_var]
            target.reshape(target.size)[iteration_best_index] = iteration_best_new
            current_obj_value = iteration_best_value
            tabu_lists[iteration_best_var][iteration_best_index] = tabu_size

        # Restart from random values after reset_after iterations without a
        # new best since the last restart.
        if _is_better(current_obj_value, best_obj_value_since_last_reset):
            best_obj_value_since_last_reset = current_obj_value
            iterations_since_last_reset = 0
        else:
            iterations_since_last_reset += 1
        if iterations_since_last_reset >= reset_after:
            _reset()
            value = FUNCTION_CALL
            current_obj_value = float(value)
            best_obj_value_since_last_reset = current_obj_value
            iterations_since_last_reset = 0

        if _is_better(current_obj_value, overall_best_obj_value):
            # Accept only a state far enough from every earlier result; the
            # first previous solution is the start itself.
            similar = False
            for solution_no in range(1, len(previous_solutions)):
                previous = previous_solutions[solution_no]
                differing = 0
                for var_no in range(num_decision_vars):
                    now_flat = decision_vars[var_no].reshape(decision_vars[var_no].size)
                    then_flat = previous[var_no].reshape(previous[var_no].size)
                    vtype = types[var_no]
                    threshold = 0.1 * (maximum_bounds[var_no] - minimum_bounds[var_no])
                    for k in range(now_flat.size):
                        if vtype == 1 or vtype == 2:
                            if abs(now_flat[k] - then_flat[k]) > threshold:
                                differing += 1
                        elif now_flat[k] != then_flat[k]:
                            differing += 1
                if differing < min_distance:
                    similar = True
                    break
            if not similar:
                overall_best_obj_value = current_obj_value
                for var_no in range(num_decision_vars):
                    overall_best_decision_vars[var_no] = decision_vars[var_no].copy()

    return overall_best_decision_vars, overall_best_obj_value, counter

)KERNEL";

}  // namespace tovarin::core

// The source of the compiled tabu-search kernel: a small Python module whose
// one search function, optimize_func_tabusearch, numba compiles and caches. The
// placeholders OBJECTIVE_FUNCTION (the rewritten objective), PROBLEM_VARIABLES
// (the bindings of the decision variables, constants and problem variables)
// and FUNCTION_CALL (the objective's call, seven times) are filled before the
// module is written. Plain data: the one copy, used by the tabu-search module
// and the lab.
#pragma once
#include <string_view>

namespace tovarin::core {

// Every name the search uses besides the user's begins with this prefix (its
// own arguments it copies to such names first), so that a user's name bound
// inside the search never meets one of them.
inline constexpr std::string_view kTabuKernelPrefix = "_kernel_";
// The names the fills use: the working views of the decision variables and
// the values of the constants and problem variables (both indexed by
// position), and the compiled objective.
inline constexpr std::string_view kTabuKernelWorking = "_kernel_working";
// The template spells this name out as well, where the search copies its tuple argument to it
// ahead of the PROBLEM_VARIABLES fill. Changing the constant alone would leave the filled bindings
// reading a name that the module does not define, so both must change together.
inline constexpr std::string_view kTabuKernelProblemVars = "_kernel_problem_vars";
// The template assigns this name at module level, from the compiled result of
// _kernel_objective_source. The OBJECTIVE_FUNCTION fill must define _objective_function, since
// that is the name the source function returns, and its text must be indented in the finished
// module because it forms that function's body. The FUNCTION_CALL fills then reach the objective
// through this constant, which has to match the template's spelling.
inline constexpr std::string_view kTabuKernelObjective = "_kernel_objective";

// Working views share memory with the flat state, so each FUNCTION_CALL sees a trial at once; the
// best solution must be copied, or later moves would change it. With tenure 3, a move in iteration
// 5 sets free_from to 6 - 1 + 3 = 8, blocking iterations 6 and 7. If 9 iterations took 0.9 seconds
// of a 5-second limit, the plan becomes about 50 and the next clock reading falls at 20. An
// integer 5 within 0 to 10 steps upwards through 6, 7 and 9 while results improve, then 13 is
// clamped to 10 and ends that direction.
inline constexpr std::string_view kTabuKernelTemplate = R"KERNEL(
from numba import njit
import numpy as np
import time
from numba import objmode
from numba.typed import List

# The search binds the decision variables, constants and problem variables
# by their own names, so every other name it uses begins with _kernel_:
# numpy, numba, the clock and the builtins it calls included, since a problem
# variable may well be called np or range. The imports above serve the
# objective, which is written in terms of np.
from numba import objmode as _kernel_objmode
from numba.typed import List as _kernel_List
import numpy as _kernel_np
import time as _kernel_time

_kernel_range = range
_kernel_len = len
_kernel_float = float
_kernel_int = int
_kernel_abs = abs
_kernel_min = min


# The objective is compiled as a function of its own, outside the search so
# that its name is none of the user's, and called with the arrays and values
# the search holds. numba refuses a Python list of lists as an argument of a
# compiled call; the search driver hands such a value over as typed Lists.
def _kernel_objective_source():
OBJECTIVE_FUNCTION
    return _objective_function


_kernel_objective = njit(_kernel_objective_source())


# One time-limited tabu search over the decision variables. The hot loops are
# written out rather than split into inner functions, whose every call would
# take and drop references to the arrays it is given. The arguments are
# copied to names of the kernel's own at once: the bindings of the user's
# names may reuse the argument names after that.
@njit(cache=True)
def optimize_func_tabusearch(tuple_of_decision_vars, tuple_of_problem_vars, maximize, min_evaluations,
                             cont_divisor, tabu_size, minimum_bounds, maximum_bounds, types, time_limit,
                             reset_after, previous_solutions, min_distance):
    _kernel_decision_vars = tuple_of_decision_vars
    _kernel_problem_vars = tuple_of_problem_vars
    _kernel_maximize = maximize
    _kernel_min_evaluations = min_evaluations
    _kernel_cont_divisor = cont_divisor
    _kernel_tabu_size = tabu_size
    _kernel_minimum_bounds = minimum_bounds
    _kernel_maximum_bounds = maximum_bounds
    _kernel_types = types
    _kernel_time_limit = time_limit
    _kernel_reset_after = reset_after
    _kernel_previous_solutions = previous_solutions
    _kernel_min_distance = min_distance

    # The caller passes at least the start solution; without it there is
    # nothing to search from and no result.
    if _kernel_len(_kernel_previous_solutions) == 0:
        return

    # The search works on one flat state: variable v holds its scalars in
    # row-major order from place _kernel_offsets[v] on, and the objective
    # gets views of the state in the variables' shapes. Moves are tried in
    # place and undone after each evaluation; the caller's arrays get the
    # last state back at the end.
    _kernel_num_vars = _kernel_len(_kernel_decision_vars)
    _kernel_offsets = _kernel_np.zeros(_kernel_num_vars + 1, dtype=_kernel_np.int64)
    for _kernel_var_no in _kernel_range(_kernel_num_vars):
        _kernel_offsets[_kernel_var_no + 1] = _kernel_offsets[_kernel_var_no] + \
            _kernel_decision_vars[_kernel_var_no].size
    _kernel_places = _kernel_offsets[_kernel_num_vars]
    _kernel_state = _kernel_np.empty(_kernel_places)
    _kernel_working = _kernel_List()
    for _kernel_var_no in _kernel_range(_kernel_num_vars):
        _kernel_array = _kernel_decision_vars[_kernel_var_no]
        _kernel_first = _kernel_offsets[_kernel_var_no]
        _kernel_flat = _kernel_array.reshape(_kernel_array.size)
        for _kernel_k in _kernel_range(_kernel_flat.size):
            _kernel_state[_kernel_first + _kernel_k] = _kernel_flat[_kernel_k]
        _kernel_working.append(
            _kernel_state[_kernel_first:_kernel_first + _kernel_flat.size].reshape(_kernel_array.shape))

    # 100 scan orders per decision variable, drawn once and reused in turn:
    # row r holds order r of every variable, each in its own places, and the
    # rows lie one after the other.
    _kernel_orders = _kernel_np.empty(100 * _kernel_places, dtype=_kernel_np.int64)
    for _kernel_var_no in _kernel_range(_kernel_num_vars):
        _kernel_size = _kernel_decision_vars[_kernel_var_no].size
        _kernel_first = _kernel_offsets[_kernel_var_no]
        for _kernel_row in _kernel_range(100):
            _kernel_order = _kernel_np.random.permutation(_kernel_size)
            for _kernel_k in _kernel_range(_kernel_size):
                _kernel_orders[_kernel_row * _kernel_places + _kernel_first + _kernel_k] = _kernel_order[_kernel_k]

    PROBLEM_VARIABLES

    # Per place, the first iteration in which it is free again: a place
    # moved in iteration c with tenure t sits out the iterations before
    # c + t, the next t - 1. No counter goes past 2 ** 62, so a longer tenure
    # blocks as long and keeps the sum an int64.
    _kernel_free_from = _kernel_np.zeros(_kernel_places, dtype=_kernel_np.int64)
    _kernel_tenure = _kernel_min(_kernel_tabu_size, 2 ** 62)
    # The iteration's scan: per variable, the indices of its free places in
    # the iteration's order, from the variable's first place on, and their
    # number. Gathered without a branch per place, so that which places are
    # tabu costs the sweeps no mispredicted jump; both sweeps walk it.
    _kernel_scan = _kernel_np.empty(_kernel_places, dtype=_kernel_np.int64)
    _kernel_scan_length = _kernel_np.zeros(_kernel_num_vars, dtype=_kernel_np.int64)
    _kernel_worst = -_kernel_np.inf if _kernel_maximize else _kernel_np.inf
    # Objective values are kept as float64 throughout, so that an objective
    # returning ints still gives a float result.

    def _kernel_is_better(_kernel_new, _kernel_old):
        if _kernel_maximize:
            return _kernel_new > _kernel_old
        return _kernel_new < _kernel_old

    def _kernel_reset():
        # New random values everywhere; every tabu counter cleared.
        for _kernel_v in _kernel_range(_kernel_num_vars):
            _kernel_vtype = _kernel_types[_kernel_v]
            _kernel_low = _kernel_minimum_bounds[_kernel_v]
            _kernel_high = _kernel_maximum_bounds[_kernel_v]
            for _kernel_k in _kernel_range(_kernel_offsets[_kernel_v], _kernel_offsets[_kernel_v + 1]):
                if _kernel_vtype == 0:
                    _kernel_state[_kernel_k] = _kernel_np.random.randint(0, 2)
                elif _kernel_vtype == 2:
                    _kernel_state[_kernel_k] = _kernel_low + _kernel_np.random.rand() * (_kernel_high - _kernel_low)
                else:
                    _kernel_state[_kernel_k] = _kernel_np.random.randint(_kernel_int(_kernel_low),
                                                                         _kernel_int(_kernel_high) + 1)
        for _kernel_k in _kernel_range(_kernel_places):
            _kernel_free_from[_kernel_k] = 0

    # Value of the start.
    _kernel_value = FUNCTION_CALL
    _kernel_current = _kernel_float(_kernel_value)
    _kernel_best_since_reset = _kernel_current
    _kernel_overall_best_value = _kernel_current
    _kernel_since_reset = 0
    _kernel_overall_best_vars = _kernel_List()
    for _kernel_var_no in _kernel_range(_kernel_num_vars):
        _kernel_overall_best_vars.append(_kernel_working[_kernel_var_no].copy())
    _kernel_max_iterations = 10
    _kernel_counter = 0
    # The iteration's scan order, counter % 100, counted along.
    _kernel_order_no = 0
    # The clock is read in the iteration before the last one planned and at
    # the counters 20, 50, 100, 200, 400, 1000, 2000, 5000 and 10000; the
    # first plan, 10 iterations, is re-estimated at counter 9.
    _kernel_next_reading = 9
    with _kernel_objmode(_kernel_start_time="float64"):
        _kernel_start_time = _kernel_time.perf_counter()
    # Compilation, the scan orders and the first evaluation lie outside the
    # budget: the clock starts here.

    while _kernel_counter < _kernel_max_iterations:
        # Re-estimate the number of iterations the budget allows.
        if _kernel_counter == _kernel_next_reading:
            with _kernel_objmode(_kernel_now="float64"):
                _kernel_now = _kernel_time.perf_counter()
            _kernel_estimate = 2.0 ** 62
            if _kernel_counter > 0:
                _kernel_per_iteration = (_kernel_now - _kernel_start_time) / _kernel_counter
                if _kernel_per_iteration > 0:
                    _kernel_estimate = _kernel_time_limit / _kernel_per_iteration
            if not _kernel_estimate >= 0.0:
                _kernel_estimate = 0.0
            if _kernel_estimate > 2.0 ** 62:
                _kernel_estimate = 2.0 ** 62
            _kernel_max_iterations = _kernel_int(_kernel_estimate)
            # At least 10 iterations run: the first estimate comes at counter 9,
            # and an estimate of 10 or less ends the loop with counter 10.
            _kernel_next_reading = _kernel_max_iterations - 1
            for _kernel_mark in (20, 50, 100, 200, 400, 1000, 2000, 5000, 10000):
                if _kernel_mark > _kernel_counter:
                    _kernel_next_reading = _kernel_min(_kernel_mark, _kernel_next_reading)
                    break

        _kernel_iteration_value = _kernel_current
        _kernel_iteration_new = 0.0
        _kernel_iteration_var = 0
        _kernel_iteration_index = 0
        _kernel_improved = False
        _kernel_moved = False
        _kernel_row = _kernel_order_no * _kernel_places
        # Greedy sweep: per variable, its free scalars in this iteration's
        # order; once an improvement is known, a variable is left after
        # min_evaluations evaluations. Each scalar gets the best value that
        # changing it alone reaches; its old value is back in place after.
        for _kernel_var_no in _kernel_range(_kernel_num_vars):
            _kernel_first = _kernel_offsets[_kernel_var_no]
            _kernel_size = _kernel_offsets[_kernel_var_no + 1] - _kernel_first
            _kernel_vtype = _kernel_types[_kernel_var_no]
            _kernel_minimum = _kernel_minimum_bounds[_kernel_var_no]
            _kernel_maximum = _kernel_maximum_bounds[_kernel_var_no]
            _kernel_evaluations = 0
            _kernel_length = 0
            for _kernel_k in _kernel_range(_kernel_size):
                _kernel_index = _kernel_orders[_kernel_row + _kernel_first + _kernel_k]
                _kernel_scan[_kernel_first + _kernel_length] = _kernel_index
                _kernel_length += _kernel_free_from[_kernel_first + _kernel_index] <= _kernel_counter
            _kernel_scan_length[_kernel_var_no] = _kernel_length
            for _kernel_k in _kernel_range(_kernel_length):
                _kernel_index = _kernel_scan[_kernel_first + _kernel_k]
                _kernel_place = _kernel_first + _kernel_index
                _kernel_old = _kernel_state[_kernel_place]
                _kernel_best_obj = _kernel_worst
                _kernel_best_val = _kernel_old
                if _kernel_vtype == 0:
                    # Binary: the flip, whether better or not.
                    _kernel_state[_kernel_place] = 1.0 - _kernel_old
                    _kernel_value = FUNCTION_CALL
                    _kernel_best_obj = _kernel_float(_kernel_value)
                    _kernel_best_val = 1.0 - _kernel_old
                elif _kernel_vtype == 1:
                    # Integer: a step search per direction from the old value;
                    # the step doubles while the local best improves, and a
                    # candidate that beats the direction's best but not the
                    # local best is evaluated once more, which ends the
                    # direction.
                    for _kernel_direction in (-1.0, 1.0):
                        _kernel_direction_best = _kernel_worst
                        _kernel_step = _kernel_direction
                        _kernel_stopped = False
                        while not _kernel_stopped:
                            _kernel_cand = _kernel_old + _kernel_step
                            if _kernel_cand <= _kernel_minimum:
                                _kernel_cand = _kernel_float(_kernel_minimum)
                                _kernel_stopped = True
                            if _kernel_cand >= _kernel_maximum:
                                _kernel_cand = _kernel_float(_kernel_maximum)
                                _kernel_stopped = True
                            if _kernel_abs(_kernel_cand - _kernel_old) > 0.5:
                                _kernel_state[_kernel_place] = _kernel_cand
                                _kernel_value = FUNCTION_CALL
                                _kernel_value = _kernel_float(_kernel_value)
                                if _kernel_is_better(_kernel_value, _kernel_direction_best):
                                    _kernel_direction_best = _kernel_value
                                else:
                                    _kernel_stopped = True
                                if _kernel_is_better(_kernel_value, _kernel_best_obj):
                                    _kernel_best_obj = _kernel_value
                                    _kernel_best_val = _kernel_cand
                                    _kernel_step *= 2.0
                            else:
                                # A pass that evaluates nothing would repeat itself.
                                _kernel_stopped = True
                elif _kernel_vtype == 2:
                    # Continuous: the same in steps of the range divided by
                    # cont_divisor.
                    _kernel_delta = (_kernel_maximum - _kernel_minimum) / _kernel_cont_divisor
                    for _kernel_direction in (-1.0, 1.0):
                        _kernel_direction_best = _kernel_worst
                        _kernel_step = _kernel_direction * _kernel_delta
                        _kernel_stopped = False
                        while not _kernel_stopped:
                            _kernel_cand = _kernel_old + _kernel_step
                            if _kernel_cand <= _kernel_minimum:
                                _kernel_cand = _kernel_float(_kernel_minimum)
                                _kernel_stopped = True
                            if _kernel_cand >= _kernel_maximum:
                                _kernel_cand = _kernel_float(_kernel_maximum)
                                _kernel_stopped = True
                            if _kernel_abs(_kernel_cand - _kernel_old) > _kernel_delta / 2:
                                _kernel_state[_kernel_place] = _kernel_cand
                                _kernel_value = FUNCTION_CALL
                                _kernel_value = _kernel_float(_kernel_value)
                                if _kernel_is_better(_kernel_value, _kernel_direction_best):
                                    _kernel_direction_best = _kernel_value
                                else:
                                    _kernel_stopped = True
                                if _kernel_is_better(_kernel_value, _kernel_best_obj):
                                    _kernel_best_obj = _kernel_value
                                    _kernel_best_val = _kernel_cand
                                    _kernel_step *= 2.0
                            else:
                                # A step too small to move the value ends the
                                # direction.
                                _kernel_stopped = True
                else:
                    # Categorical: every other category of the range.
                    _kernel_low = _kernel_int(_kernel_minimum)
                    _kernel_high = _kernel_int(_kernel_maximum)
                    for _kernel_i in _kernel_range(_kernel_int(_kernel_maximum - _kernel_minimum) + 1):
                        _kernel_category = _kernel_low + _kernel_i
                        if _kernel_category > _kernel_high:
                            _kernel_category = _kernel_high
                        if _kernel_abs(_kernel_category - _kernel_old) > 0.5:
                            _kernel_state[_kernel_place] = _kernel_category
                            _kernel_value = FUNCTION_CALL
                            _kernel_value = _kernel_float(_kernel_value)
                            if _kernel_is_better(_kernel_value, _kernel_best_obj):
                                _kernel_best_obj = _kernel_value
                                _kernel_best_val = _kernel_float(_kernel_category)
                _kernel_state[_kernel_place] = _kernel_old
                _kernel_evaluations += 1
                if _kernel_is_better(_kernel_best_obj, _kernel_iteration_value):
                    _kernel_iteration_value = _kernel_best_obj
                    _kernel_iteration_new = _kernel_best_val
                    _kernel_iteration_var = _kernel_var_no
                    _kernel_iteration_index = _kernel_index
                    _kernel_improved = True
                    _kernel_moved = True
                if _kernel_improved and _kernel_evaluations >= _kernel_min_evaluations:
                    break

        if not _kernel_improved:
            # Nothing improves: the far move that hurts least. Per scalar the
            # least bad of (at most) two candidates at least a tenth of the
            # range away; a candidate nearer, or equal to the scalar's best so
            # far, is drawn again without being evaluated, and a value that
            # accepts none (a binary 0.5, a range below 1) stops after 64
            # draws. A range below 1e-8 offers no candidate. The scalars are
            # those of the greedy sweep's scan, which every variable got.
            _kernel_iteration_value = _kernel_worst
            for _kernel_var_no in _kernel_range(_kernel_num_vars):
                _kernel_first = _kernel_offsets[_kernel_var_no]
                _kernel_vtype = _kernel_types[_kernel_var_no]
                _kernel_minimum = _kernel_minimum_bounds[_kernel_var_no]
                _kernel_maximum = _kernel_maximum_bounds[_kernel_var_no]
                _kernel_span_width = _kernel_maximum - _kernel_minimum
                _kernel_min_dist = 0.10 * _kernel_span_width
                if _kernel_span_width < 1e-8:
                    continue
                for _kernel_k in _kernel_range(_kernel_scan_length[_kernel_var_no]):
                    _kernel_index = _kernel_scan[_kernel_first + _kernel_k]
                    _kernel_place = _kernel_first + _kernel_index
                    _kernel_old = _kernel_state[_kernel_place]
                    _kernel_best_obj = _kernel_worst
                    _kernel_best_val = _kernel_old
                    _kernel_trials_done = 0
                    _kernel_draws = 0
                    while _kernel_trials_done < 2 and _kernel_draws < 64:
                        _kernel_draws += 1
                        if _kernel_vtype == 0:
                            _kernel_cand = 1.0 - _kernel_old
                        elif _kernel_vtype == 2:
                            _kernel_cand = _kernel_minimum + _kernel_np.random.rand() * _kernel_span_width
                            if _kernel_cand < _kernel_minimum:
                                _kernel_cand = _kernel_float(_kernel_minimum)
                            elif _kernel_cand > _kernel_maximum:
                                _kernel_cand = _kernel_float(_kernel_maximum)
                        else:
                            _kernel_span = _kernel_int(_kernel_maximum - _kernel_minimum) + 1
                            _kernel_cand = _kernel_float(_kernel_minimum + _kernel_np.random.randint(0, _kernel_span))
                        if _kernel_abs(_kernel_cand - _kernel_old) < _kernel_min_dist or \
                                _kernel_cand == _kernel_best_val:
                            continue
                        _kernel_state[_kernel_place] = _kernel_cand
                        _kernel_value = FUNCTION_CALL
                        _kernel_value = _kernel_float(_kernel_value)
                        if _kernel_is_better(_kernel_value, _kernel_best_obj):
                            _kernel_best_obj = _kernel_value
                            _kernel_best_val = _kernel_cand
                        _kernel_trials_done += 1
                        # A binary value has one candidate; a narrow integer or
                        # categorical range has one worth trying.
                        if _kernel_vtype == 0 or (_kernel_vtype != 2 and _kernel_span_width < 2.5):
                            break
                    _kernel_state[_kernel_place] = _kernel_old
                    if _kernel_trials_done > 0 and _kernel_is_better(_kernel_best_obj, _kernel_iteration_value):
                        _kernel_iteration_value = _kernel_best_obj
                        _kernel_iteration_new = _kernel_best_val
                        _kernel_iteration_var = _kernel_var_no
                        _kernel_iteration_index = _kernel_index
                        _kernel_moved = True

        _kernel_counter += 1
        _kernel_order_no += 1
        if _kernel_order_no == 100:
            _kernel_order_no = 0
        # No candidate at all (every scalar tabu, or no value that compares
        # as better): no move, the current state stays.
        if _kernel_moved:
            _kernel_place = _kernel_offsets[_kernel_iteration_var] + _kernel_iteration_index
            _kernel_state[_kernel_place] = _kernel_iteration_new
            _kernel_current = _kernel_iteration_value
            _kernel_free_from[_kernel_place] = _kernel_counter - 1 + _kernel_tenure

        # Restart from random values after reset_after iterations without a
        # new best since the last restart.
        if _kernel_is_better(_kernel_current, _kernel_best_since_reset):
            _kernel_best_since_reset = _kernel_current
            _kernel_since_reset = 0
        else:
            _kernel_since_reset += 1
        if _kernel_since_reset >= _kernel_reset_after:
            _kernel_reset()
            _kernel_value = FUNCTION_CALL
            _kernel_current = _kernel_float(_kernel_value)
            _kernel_best_since_reset = _kernel_current
            _kernel_since_reset = 0

        if _kernel_is_better(_kernel_current, _kernel_overall_best_value):
            # Accept only a state far enough from every earlier result; the
            # first previous solution is the start itself.
            _kernel_similar = False
            for _kernel_solution_no in _kernel_range(1, _kernel_len(_kernel_previous_solutions)):
                _kernel_previous = _kernel_previous_solutions[_kernel_solution_no]
                _kernel_differing = 0
                for _kernel_var_no in _kernel_range(_kernel_num_vars):
                    _kernel_first = _kernel_offsets[_kernel_var_no]
                    _kernel_then = _kernel_previous[_kernel_var_no]
                    _kernel_then_flat = _kernel_then.reshape(_kernel_then.size)
                    _kernel_vtype = _kernel_types[_kernel_var_no]
                    _kernel_threshold = 0.1 * (_kernel_maximum_bounds[_kernel_var_no] -
                                               _kernel_minimum_bounds[_kernel_var_no])
                    for _kernel_k in _kernel_range(_kernel_offsets[_kernel_var_no + 1] - _kernel_first):
                        _kernel_now = _kernel_state[_kernel_first + _kernel_k]
                        if _kernel_vtype == 1 or _kernel_vtype == 2:
                            if _kernel_abs(_kernel_now - _kernel_then_flat[_kernel_k]) > _kernel_threshold:
                                _kernel_differing += 1
                        elif _kernel_now != _kernel_then_flat[_kernel_k]:
                            _kernel_differing += 1
                if _kernel_differing < _kernel_min_distance:
                    _kernel_similar = True
                    break
            if not _kernel_similar:
                _kernel_overall_best_value = _kernel_current
                for _kernel_var_no in _kernel_range(_kernel_num_vars):
                    _kernel_overall_best_vars[_kernel_var_no] = _kernel_working[_kernel_var_no].copy()

    for _kernel_var_no in _kernel_range(_kernel_num_vars):
        _kernel_array = _kernel_decision_vars[_kernel_var_no]
        _kernel_flat = _kernel_array.reshape(_kernel_array.size)
        for _kernel_k in _kernel_range(_kernel_flat.size):
            _kernel_flat[_kernel_k] = _kernel_state[_kernel_offsets[_kernel_var_no] + _kernel_k]
    return _kernel_overall_best_vars, _kernel_overall_best_value, _kernel_counter

)KERNEL";

}  // namespace tovarin::core

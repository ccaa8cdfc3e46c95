"""A plain Python tabu search over a flat solution vector: the moves, the greedy
descent, the tabu phase and the work-flow around them, written step by step.

The tests compare the package's search with it (same trials, same draws from
the standard generator, same results); the benchmarks time it as the baseline.
Every trial copies the flat list and rebuilds the solution dict with
`decision_vars.delinearize`.
"""

import math
import random
import time
from copy import deepcopy
from operator import itemgetter

# A position whose value accepts no draw (NaN) stops drawing after this many.
MAX_DRAWS = 64


class PlainTabuSearch:
    def __init__(self, python_objective_function, maximize):
        self.python_objective_function = python_objective_function
        self.maximize = maximize

    def _is_better(self, val_new, val_old):
        if self.maximize:
            return val_new > val_old
        return val_new < val_old

    def _evaluate_variable(self, vec, types, mins, maxs, score, p, c, decision_vars, cont_divisor, index):
        evaluate = self.python_objective_function.evaluate
        t, lo, hi, cur_val = types[index], mins[index], maxs[index], vec[index]
        best_local_score, best_local_vec = score, None

        def try_val(v):
            if v < lo or v > hi or v == cur_val:
                return None
            vec_tmp = list(vec)
            vec_tmp[index] = v
            tmp_score = evaluate(p, c, decision_vars.delinearize(vec_tmp), smooth=True)
            return tmp_score, vec_tmp

        if t == 0:
            trial = try_val(1 - cur_val)
            if trial is not None and self._is_better(trial[0], score):
                best_local_score, best_local_vec = trial
        elif t == 1 or t == 2:
            if t == 1:
                firsts = (-1, 1)
            else:
                delta = (hi - lo) / cont_divisor if hi > lo else 0.0
                firsts = (-1.0 * delta, 1.0 * delta) if delta > 0 else ()
            for step in firsts:
                while True:
                    trial = try_val(cur_val + step)
                    if trial is None or not self._is_better(trial[0], best_local_score):
                        break
                    best_local_score, best_local_vec = trial
                    step *= 2 if t == 1 else 2.0
        else:
            all_cats = list(range(math.ceil(lo), math.floor(hi) + 1))
            if cur_val in all_cats:
                all_cats.remove(cur_val)
            num_samples = min(len(all_cats), 10)
            for v in random.sample(all_cats, num_samples):
                trial = try_val(v)
                if trial is not None and self._is_better(trial[0], best_local_score):
                    best_local_score, best_local_vec = trial
        return best_local_score, best_local_vec

    def _greedy(self, p, c, x, decision_vars, cont_divisor):
        types = decision_vars.get_variable_types()
        mins = decision_vars.get_minimum_bounds()
        maxs = decision_vars.get_maximum_bounds()
        vec = decision_vars.linearize(x)
        score = self.python_objective_function.evaluate(p, c, x, smooth=True)
        dim = len(vec)
        improved = True
        while improved:
            improved = False
            indices = list(range(dim))
            random.shuffle(indices)
            for i in indices:
                cand_score, cand_vec = self._evaluate_variable(
                    vec, types, mins, maxs, score, p, c, decision_vars, cont_divisor, i)
                if cand_vec is not None and self._is_better(cand_score, score):
                    vec, score = cand_vec, cand_score
                    improved = True
                    break
        return decision_vars.delinearize(vec), score

    def _get_tabu_size(self, decision_vars):
        dim = len(decision_vars.get_variable_types())
        if dim < 7:
            tenure = 1
        elif dim < 20:
            tenure = 4
        elif dim < 50:
            tenure = 6
        elif dim < 100:
            tenure = 8
        else:
            tenure = 10
        if tenure >= dim / 2:
            tenure = dim // 2
        if dim <= 3:
            tenure = 1
        return tenure

    def _tabu(self, p, c, x, decision_vars, time_limit, min_evaluations, cont_divisor, tabu_size):
        start_time = time.perf_counter()
        evaluate = self.python_objective_function.evaluate
        types = decision_vars.get_variable_types()
        mins = decision_vars.get_minimum_bounds()
        maxs = decision_vars.get_maximum_bounds()
        dim = len(types)
        min_evaluations = min(min_evaluations, dim)
        if tabu_size < 0:
            tabu_size = self._get_tabu_size(decision_vars)
        tabu_list = [0] * dim
        vec_current = decision_vars.linearize(x)
        score_current = evaluate(p, c, x, smooth=True)
        vec_best = deepcopy(vec_current)
        score_best = score_current

        def diversification_move(admissible):
            cand_best_vec = cand_best_idx = None
            cand_best_score = -math.inf if self.maximize else math.inf
            for i in admissible:
                lo, hi, cur_val, vtype = mins[i], maxs[i], vec_current[i], types[i]
                samples = []
                if vtype == 0:
                    samples.append(1 - cur_val)
                elif vtype == 2:
                    min_dist = 0.15 * (hi - lo)
                    for _ in range(MAX_DRAWS):
                        if len(samples) == 2:
                            break
                        v = random.uniform(lo, hi)
                        if abs(v - cur_val) >= min_dist:
                            samples.append(v)
                elif hi - lo <= 2:
                    samples = [v for v in range(math.ceil(lo), math.floor(hi) + 1) if v != cur_val]
                else:
                    min_dist = 0.15 * (hi - lo)
                    for _ in range(MAX_DRAWS):
                        if len(samples) == 2:
                            break
                        v = random.randint(lo, hi)
                        if abs(v - cur_val) >= min_dist:
                            samples.append(v)
                for v in samples:
                    vec_tmp = list(vec_current)
                    vec_tmp[i] = v
                    tmp_score = evaluate(p, c, decision_vars.delinearize(vec_tmp), smooth=True)
                    if self._is_better(tmp_score, cand_best_score):
                        cand_best_vec, cand_best_score, cand_best_idx = vec_tmp, tmp_score, i
            return cand_best_vec, cand_best_score, cand_best_idx

        while time.perf_counter() - start_time < time_limit:
            tabu_list = [max(0, t - 1) for t in tabu_list]
            admissible = [i for i in range(dim) if tabu_list[i] == 0]
            if not admissible:
                break
            random.shuffle(admissible)
            best_move_vec, best_move_score, best_move_idx = None, score_current, None
            improved = False
            for scanned, i in enumerate(admissible, start=1):
                cand_score, cand_vec = self._evaluate_variable(
                    vec_current, types, mins, maxs, score_current, p, c, decision_vars, cont_divisor, i)
                if cand_vec is not None and self._is_better(cand_score, best_move_score):
                    best_move_vec, best_move_score, best_move_idx = cand_vec, cand_score, i
                    improved = True
                if improved and scanned >= min_evaluations:
                    break
            if not improved:
                best_move_vec, best_move_score, best_move_idx = diversification_move(admissible)
                if best_move_vec is None:
                    break
            vec_current, score_current = best_move_vec, best_move_score
            tabu_list[best_move_idx] = tabu_size
            if self._is_better(score_current, score_best):
                vec_best = deepcopy(vec_current)
                score_best = score_current
        return decision_vars.delinearize(vec_best), score_best

    def search_fallback(self, p, c, time_limit, num_solutions=1, min_evaluations=10, cont_divisor=10000,
                        tabu_size=-1, model_solutions=None, search_level=2):
        decision_vars = self.python_objective_function.get_decision_vars(p, c)
        start_time = time.perf_counter()
        assert model_solutions is None or isinstance(model_solutions, list)
        model_solutions = deepcopy(model_solutions)
        if search_level == -1:
            if model_solutions is None:
                return []
            return [(deepcopy(x), deepcopy(xc), v, None) for x, xc, v in model_solutions]
        types = decision_vars.get_variable_types()
        mins = decision_vars.get_minimum_bounds()
        maxs = decision_vars.get_maximum_bounds()
        if model_solutions is None:
            model_solutions = []
        while len(model_solutions) < num_solutions:
            x_vec = []
            for t, lo, hi in zip(types, mins, maxs):
                if t == 0:
                    x_vec.append(random.randint(0, 1))
                elif t == 2:
                    x_vec.append(random.uniform(lo, hi))
                else:
                    x_vec.append(random.randint(lo, hi))
            x = decision_vars.delinearize(x_vec)
            model_solutions.append((x, x, None))

        def by_score(pool):
            return sorted(pool, key=itemgetter(3), reverse=bool(self.maximize))

        evaluate = self.python_objective_function.evaluate
        pool = by_score([(deepcopy(x), deepcopy(xc), v, evaluate(p, c, x, smooth=True))
                         for x, xc, v in model_solutions])
        if search_level == 0:
            return pool[:num_solutions]
        greedy_pool = []
        for entry in pool:
            x_greedy, value = self._greedy(p, c, entry[0], decision_vars, cont_divisor)
            greedy_pool.append((x_greedy, deepcopy(x_greedy), None, value))
        greedy_pool = by_score(greedy_pool)
        if search_level == 1:
            return greedy_pool[:num_solutions]
        remaining_time = time_limit - (time.perf_counter() - start_time)
        if remaining_time < 0:
            return greedy_pool[:num_solutions]
        budget = max(remaining_time / max(1, len(greedy_pool)), 0.01)
        tabu_pool = []
        for entry in greedy_pool:
            x_tabu, value = self._tabu(p, c, entry[0], decision_vars, budget, min_evaluations, cont_divisor,
                                       tabu_size)
            tabu_pool.append((x_tabu, deepcopy(x_tabu), None, value))
        return by_score(tabu_pool)[:num_solutions]

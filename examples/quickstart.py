"""A small facility-location problem: declare its decision variables, bound its
constants, draw a candidate solution and store it."""

import numpy as np

from tovarin.optimization.Bounds import Bounds, DecisionVars

# Decision variables: which of 4 sites open, how many trucks per site and
# shift, the flow from each site to 3 customers, and a tariff class.
x_vars = DecisionVars()
x_vars.add_binary_vars("open", 4)
x_vars.add_integer_vars("trucks", (4, 2), 0, 6)
x_vars.add_continuous_vars("flow", (4, 3), 0.0, 250.0)
x_vars.add_categorical_vars("tariff", 1, 1, 3)
print(x_vars)
print()

# Constants of the problem, each with the range it may be tuned in.
c = {"opening_cost": np.array([120.0, 90.0, 150.0, 110.0]), "truck_capacity": 40}
bounds = Bounds(c)
bounds.add_relative_bound("opening_cost", 0.8, 1.25)
bounds.add_absolute_bound("truck_capacity", -5, 10)
bounds.check()
print()

x = x_vars.get_random_x()
x_vars.set_value(x)
print("A random solution, stored after its checks passed:")
for name in x_vars.get_var_names():
    print(f"  {name}: {np.round(x_vars[name], 1).tolist()}")
print("Length of its flat form:", len(x_vars.linearize(x)))

"""The units check's comparison leaves out only what is rounding: the changes
of an iteration history at the objective's rounding, and an estimate that is
0 to the optimizer's precision with its standard error. A difference anywhere
else in the same tables is still reported."""
import importlib.util
import os
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
spec = importlib.util.spec_from_file_location("units_check", os.path.join(TOOLS, "units-check.py"))
uc = importlib.util.module_from_spec(spec)
sys.path.insert(0, TOOLS)
spec.loader.exec_module(uc)


def problems(rules, names, a, b):
    out = []
    rounding = uc.rounding_rows(names, a) if isinstance(rules, uc.IterationRules) else set()
    uc.compare_rows(rules, "t", names, a, b, set(), out, rounding=rounding)
    return out


class IterationHistory(unittest.TestCase):
    NAMES = ["Iter", "Rest", "OptCrit", "DifCrit", "MaxGrad", "Alpha", "Slope"]
    RULES = uc.IterationRules(1e10, None, 1e-6).at_least(1e-3)

    def row(self, it, f, d, alpha, slope, rest=0):
        return [it, rest, f, d, 1e-3, alpha, slope]

    def test_changes_at_the_objectives_rounding_are_left_out(self):
        # DifCrit 1.6e-11 of an objective 0.064: 0.3% apart, and the step and
        # slope computed from it.
        a = [self.row(1, 0.07, 6e-3, 0.5, -1e-2), self.row(2, 0.0636154727, 1.6193e-11, 0.0023534, -1.17e-8)]
        b = [self.row(1, 0.07, 6e-3, 0.5, -1e-2), self.row(2, 0.0636154727, 1.6243e-11, 0.0023588, -1.18e-8)]
        self.assertEqual(problems(self.RULES, self.NAMES, a, b), [])

    def test_changes_above_the_rounding_and_counts_are_compared(self):
        a = [self.row(1, 0.07, 6e-3, 0.5, -1e-2), self.row(2, 0.0636, 1.6e-11, 0.0023, -1e-8)]
        for b in ([self.row(1, 0.07, 6.1e-3, 0.5, -1e-2), a[1]],     # a change of 9% of the objective
                  [self.row(1, 0.07, 6e-3, 0.51, -1e-2), a[1]],     # its step
                  [a[0], self.row(2, 0.0637, 1.6e-11, 0.0023, -1e-8)],  # the objective itself
                  [a[0], self.row(2, 0.0636, 1.6e-11, 0.0023, -1e-8, rest=1)]):  # a restart
            with self.subTest(b=b):
                self.assertEqual(len(problems(self.RULES, self.NAMES, a, b)), 1)


class EstimatesAtZero(unittest.TestCase):
    NAMES = ["Number", "Parameter", "Estimate", "AppStdErr", "tValue"]
    RULES = uc.Rules(1e-5, None, 1e-6)

    def test_an_estimate_at_zero_and_its_standard_error_are_left_out(self):
        # A HEYWOOD standard deviation at 0 (t -5.8e-11): its digits and its
        # standard error (the reciprocal of a vanishing information) follow
        # where the optimizer stopped.
        a = [[1, "_U4", 4.215069772420456, 1.753040746916807, 2.4044334279358814],
             [2, "_U5", -4.9100328193822095e-05, 843524.7226555145, -5.820852296924804e-11]]
        b = [[1, "_U4", 4.215069772420456e-5, 1.753040746916807e-5, 2.4044334279358814],
             [2, "_U5", -4.909951203061162e-10, 8.435387442577616, -5.820852296924804e-11]]
        self.assertEqual(problems(self.RULES, self.NAMES, a, b), [])
        # In the matrix form: estimate, S and T rows of a column.
        names = ["RowName", "Role", "UVAR5"]
        a2 = [["vocab", "", a[1][2]], ["", "S", a[1][3]], ["", "T", a[1][4]]]
        b2 = [["vocab", "", b[1][2]], ["", "S", b[1][3]], ["", "T", b[1][4]]]
        self.assertEqual(problems(self.RULES, names, a2, b2), [])

    def test_other_estimates_and_standard_errors_are_compared(self):
        a = [[1, "_U4", 4.215069772420456, 1.753040746916807, 2.4044334279358814]]
        b = [[1, "_U4", 4.215069772420456e-5, 1.7532e-5, 2.4044334279358814]]
        self.assertEqual(len(problems(self.RULES, self.NAMES, a, b)), 1)
        names = ["RowName", "Role", "UVAR4"]
        a2 = [["reading", "", a[0][2]], ["", "S", a[0][3]], ["", "T", a[0][4]]]
        b2 = [["reading", "", b[0][2]], ["", "S", b[0][3]], ["", "T", b[0][4]]]
        self.assertEqual(len(problems(self.RULES, names, a2, b2)), 1)


if __name__ == "__main__":
    unittest.main()

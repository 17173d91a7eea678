"""Model circuits whose qubit lists hold an object that empties the circuit while it is read,
shared by the suites of the analyses that read gates through their fields."""

import gc

from lumenor.core import GateType, UnifiedCircuit


def circuit_with_hostile_qubit(*, ordering=False):
    """Three H gates on qubit 0 of a 3-qubit model circuit; the first gate's targets list,
    changed in place, also holds an object whose __index__ and __hash__ (with `ordering`, also
    __lt__ and __gt__) replace that list and empty the circuit. It compares equal to 0. The
    object's closure holds the circuit: clear `c.gates` once done."""
    c = UnifiedCircuit(3)
    for _ in range(3):
        c.add_gate(GateType.H, [0])

    def strike():
        if c.gates:
            c.gates[0].targets = [1]
            c.gates.clear()
            gc.collect()
            [[7] * 3 for _ in range(200)]  # reuse the freed memory

    class Hostile:
        def __index__(self):
            strike()
            return 0

        def __hash__(self):
            strike()
            return 0

        def __eq__(self, other):
            return other == 0

    if ordering:
        def less(self, other):
            strike()
            return False

        def greater(self, other):
            strike()
            return True

        Hostile.__lt__, Hostile.__gt__ = less, greater

    c.gates[0].targets.append(Hostile())
    return c

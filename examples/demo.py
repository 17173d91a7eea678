"""The main job: build the Bell and GHZ circuits, print them and their gate counts."""

from lumenor.backends.korvain import CircuitBuilder


def describe(title, circuit):
    print(f"{title}: {circuit!r}")
    print("  gates: " + " ".join(repr(g) for g in circuit.gates))
    counts = ", ".join(f"{kind.name}={n}" for kind, n in circuit.gate_count().items())
    print(f"  gate counts: {counts}")


def main():
    bell = CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    ghz = CircuitBuilder(5).h(0)
    for q in range(4):
        ghz.cnot(q, q + 1)
    describe("Bell", bell)
    describe("GHZ(5)", ghz.measure_all().build())


if __name__ == "__main__":
    main()

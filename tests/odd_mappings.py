"""Mappings shaped as duck-typed results may be, shared by the suites that read them."""

from collections.abc import Mapping


class ListItems(Mapping):
    """A mapping whose items() gives [key, value] lists rather than tuples."""

    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def items(self):
        return [[k, v] for k, v in self.data.items()]


class SharedItems(Mapping):
    """A mapping whose items() hands out its own list of pairs, which the reader's callbacks
    may change while the reader walks it (`pairs`)."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter(dict(self.pairs))

    def __len__(self):
        return len(self.pairs)

    def items(self):
        return self.pairs

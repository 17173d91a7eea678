"""lumenor.core.lavendrik: entangled groups, the entity index and the three questions it
answers, with the group-id reuse that used to leave stale index entries."""

import dataclasses
import math

import pytest

from lumenor.core.lavendrik import EntangledGroup, EntanglementRegistry


@pytest.fixture
def reg():
    return EntanglementRegistry()


def index_consistent(r):
    """Every member is indexed under its groups, every index id names a group listing it, no empty entries."""
    for gid, g in r.groups.items():
        for e in g.entity_ids:
            assert gid in r.entity_to_groups[e]
    for e, gids in r.entity_to_groups.items():
        assert gids and all(e in r.groups[g].entity_ids for g in gids)


class TestGroups:
    def test_record(self):
        g = EntangledGroup("g", {"a"}, 0.5)
        assert g.metadata == {} and g.metadata is not EntangledGroup("h", set(), 0.1).metadata
        assert [f.name for f in dataclasses.fields(EntangledGroup)] == [
            "group_id", "entity_ids", "correlation_strength", "metadata"]

    def test_create_stores_the_set_and_indexes_each_member(self, reg):
        g = reg.create_entangled_group("g", ["a", "b", "a"])
        assert g is reg.get_group("g") and g.entity_ids == {"a", "b"} and g.correlation_strength == 0.85
        assert reg.entity_to_groups == {"a": {"g"}, "b": {"g"}}
        assert isinstance(g.entity_ids, set) and isinstance(reg.entity_to_groups["a"], set)

    @pytest.mark.parametrize("strength, ok", [(0.0, True), (1.0, True), (-0.01, False), (1.01, False),
                                              (math.nan, False), (1, True)])
    def test_strength_bounds(self, reg, strength, ok):
        if ok:
            assert reg.create_entangled_group("g", ["a"], strength).correlation_strength == float(strength)
        else:
            with pytest.raises(ValueError, match="^Correlation strength must be between 0 and 1$"):
                reg.create_entangled_group("g", ["a"], strength)
            assert reg.get_group("g") is None and reg.entity_to_groups == {}

    def test_empty_group_is_kept_until_a_removal(self, reg):
        reg.create_entangled_group("e", [])
        assert "e" in reg.groups and reg.entity_to_groups == {}
        reg.remove_entity_from_group("e", "anyone")
        assert reg.get_group("e") is None

    def test_reused_id_drops_old_members_from_the_index(self, reg):
        reg.create_entangled_group("g", ["a", "b"])
        reg.create_entangled_group("g", ["c", "d", "b"], 0.5)
        assert "a" not in reg.entity_to_groups and reg.entity_to_groups["b"] == {"g"}
        assert reg.get_entangled_partners("a") == [] and reg.measure_correlation("a", "c") is None
        assert sorted(reg.get_entangled_partners("b")) == ["c", "d"]
        index_consistent(reg)
        for e in ("c", "d", "b"):
            reg.remove_entity_from_group("g", e)
        assert reg.groups == {} and reg.entity_to_groups == {}
        assert reg.get_entangled_partners("a") == []

    def test_bad_members_change_nothing(self, reg):
        with pytest.raises(TypeError):
            reg.create_entangled_group("g", ["a", ["unhashable"]])
        assert reg.groups == {} and reg.entity_to_groups == {}


class TestQuestions:
    @pytest.fixture
    def web(self, reg):
        reg.create_entangled_group("g1", ["a", "b", "m"], 0.3)
        reg.create_entangled_group("g2", ["a", "c", "m"], 0.7)
        reg.create_entangled_group("zero", ["x", "y"], 0.0)
        return reg

    def test_partners_and_updates(self, web):
        assert sorted(web.get_entangled_partners("a")) == ["b", "c", "m"]
        before = {k: set(v) for k, v in web.entity_to_groups.items()}
        assert sorted(web.update_entity("a", [1.0, 2.0])) == ["b", "c", "m"]
        assert {k: set(v) for k, v in web.entity_to_groups.items()} == before
        assert web.get_entangled_partners("lonely") == [] == web.update_entity("lonely", None)

    @pytest.mark.parametrize("a, b, expected", [("a", "m", 0.7), ("b", "c", None), ("x", "y", 0.0),
                                                ("a", "lonely", None), ("a", "a", 0.7), ("b", "m", 0.3)])
    def test_correlation_is_the_strongest_shared_group(self, web, a, b, expected):
        got = web.measure_correlation(a, b)
        assert got == expected and (got is None or type(got) is float)

    def test_groups_for_entity(self, web):
        assert sorted(g.group_id for g in web.get_groups_for_entity("m")) == ["g1", "g2"]
        assert all(g is web.groups[g.group_id] for g in web.get_groups_for_entity("a"))
        assert web.get_groups_for_entity("lonely") == []

    def test_stale_index_ids(self, web):
        web.entity_to_groups["a"].add("ghost")
        assert sorted(g.group_id for g in web.get_groups_for_entity("a")) == ["g1", "g2"]
        with pytest.raises(KeyError, match="ghost"):
            web.get_entangled_partners("a")


class TestMembership:
    def test_add_and_remove(self, reg):
        reg.create_entangled_group("g", ["a"])
        reg.add_entity_to_group("g", "b")
        reg.add_entity_to_group("g", "b")
        assert reg.groups["g"].entity_ids == {"a", "b"} and reg.entity_to_groups["b"] == {"g"}
        with pytest.raises(ValueError, match="^Group g9 does not exist$"):
            reg.add_entity_to_group("g9", "e1")
        assert "e1" not in reg.entity_to_groups
        reg.remove_entity_from_group("g", "a")
        assert "a" not in reg.entity_to_groups and "g" in reg.groups
        reg.entity_to_groups["b"].add("gone")
        reg.remove_entity_from_group("gone", "b")         # a missing group still leaves the index
        assert reg.entity_to_groups["b"] == {"g"}
        reg.remove_entity_from_group("g", "b")
        assert reg.groups == {} and reg.entity_to_groups == {}
        reg.remove_entity_from_group("nothing", "nobody")

    @pytest.mark.parametrize(
        "call",
        [lambda r: r.create_entangled_group(1, ["a"]), lambda r: r.create_entangled_group("g", ("a",)),
         lambda r: r.get_entangled_partners(None), lambda r: r.measure_correlation("a", 2),
         lambda r: r.add_entity_to_group("g", 5), lambda r: r.get_group(3)],
    )
    def test_argument_kinds(self, reg, call):
        with pytest.raises(TypeError, match="has incorrect type"):
            call(reg)
        assert reg.groups == {}

"""drovik.common.types.client: client tags, their groups and the tag query language."""

import pickle

import pytest

from drovik.common.types.client import Tag

Query = Tag.Query


def conjunctions(query):
    return [list(conj) for conj in query]


@pytest.mark.parametrize("text, dnf, shown", [
    ("linux & ~multislot", [["LINUX", "~MULTISLOT"]], "LINUX & ~MULTISLOT"),
    ("~(SSD | HDD)", [["~HDD", "~SSD"]], "~(SSD | HDD)"),
    ("~(SSD & HDD)", [["~HDD"], ["~SSD"]], "~(SSD & HDD)"),
    ("(SSD | HDD) & IPV6", [["HDD", "IPV6"], ["IPV6", "SSD"]], "(SSD | HDD) & IPV6"),
    ("GENERIC | CUSTOM_BUILD", [["CUSTOM_BUILD"], ["GENERIC"]], "GENERIC | CUSTOM_BUILD"),
    ("~~ssd", [["SSD"]], "~~SSD"),
    ("SSD | SSD & HDD", [["HDD", "SSD"], ["SSD"]], "SSD | SSD & HDD"),
    ("SSD & SSD", [["SSD"]], "SSD"),
    ("  lxc|openstack  ", [["LXC"], ["OPENSTACK"]], "LXC | OPENSTACK"),
])
def test_cast_and_normal_form(text, dnf, shown):
    query = Query.cast(text)
    assert conjunctions(query) == dnf
    assert repr(query) == shown
    assert Query(query.text) == query


@pytest.mark.parametrize("text, message", [
    ("GENERIC + 1", "invalid token in client_tag expression: operator '\\+'"),
    ("1", "invalid token in client_tag expression: number"),
    ("'LINUX'", "invalid token in client_tag expression: string"),
    ("LINUX == SSD", "invalid token in client_tag expression: comparison"),
    ("linux(1)", "invalid token in client_tag expression: call"),
    ("__import__('os')", "invalid token in client_tag expression: call"),
    ("LINUX.SSD", "invalid token in client_tag expression: operator '\\.'"),
    ("UNDECLARED", "undefined client tag: UNDECLARED"),
    ("LINUX & ", "syntax error in client_tag expression: LINUX &"),
    ("(LINUX", "syntax error in client_tag expression"),
    ("LINUX SSD", "syntax error in client_tag expression"),
    ("", "syntax error in client_tag expression"),
    ("(" * 5000 + "SSD" + ")" * 5000, "syntax error in client_tag expression"),
])
def test_cast_refuses(text, message):
    with pytest.raises(ValueError, match=message):
        Query.cast(text)


def test_operators_on_tags_groups_and_queries_agree_with_the_text():
    built = (Tag.SSD | Tag.HDD) & ~Tag.Group.OSX
    assert built == Query.cast("(SSD | HDD) & ~OSX")
    assert conjunctions(~Tag.LINUX_FOCAL) == [["~LINUX_FOCAL"]] and (~Tag.LINUX_FOCAL).prio == 0
    assert list(Tag.SSD) == [Tag.SSD] and Tag.SSD.query == Query.cast("ssd") and Tag.SSD == "SSD"
    assert conjunctions(Query([["SSD", "HDD"], ["HDD", "SSD"], ["LXC"]])) == [["HDD", "SSD"], ["LXC"]]
    assert bool(Query.cast("ssd")) and not Query([])


def test_serialised_form_is_the_text():
    query = Query.cast("(SSD | HDD) & IPV6")
    copy = pickle.loads(pickle.dumps(query))
    assert copy == query and repr(copy) == repr(query) and copy.prio == -2
    single = pickle.loads(pickle.dumps(Query.cast("SSD & HDD")))
    assert single.prio == 0


def test_check():
    with pytest.raises(ValueError, match="identically true"):
        Query.cast("SSD | ~SSD").check()
    with pytest.raises(ValueError, match="identically false"):
        Query([]).check()
    assert Query.cast("SSD | ~HDD").check()


@pytest.mark.parametrize("expression, positive, negative", [
    ("LINUX", {"LINUX", "GENERIC"}, {"SERVICE", "CADDOCKD", "MULTISLOT", "MULTISLOTS", "M1"}),
    ("CUSTOM_BUILD", {"CUSTOM_BUILD"}, {"SERVICE"}),
    ("OSX_MOJAVE", {"OSX_MOJAVE", "GENERIC"}, {"SERVICE", "CADDOCKD", "MULTISLOT", "MULTISLOTS", "M1"}),
    ("SSD & ~LXC", {"SSD", "GENERIC"}, {"LXC", "SERVICE", "CADDOCKD", "MULTISLOT", "MULTISLOTS", "M1", "WINDOWS",
                                       "OSX"}),
    ("CORES4", {"CORES4", "GENERIC"}, {"SERVICE", "CADDOCKD", "M1", "WINDOWS", "OSX"}),
    ("INTEL", {"INTEL", "GENERIC"}, {"SERVICE", "CADDOCKD", "MULTISLOT", "MULTISLOTS", "WINDOWS", "OSX"}),
])
def test_predicates_complete_the_defaults(expression, positive, negative):
    [(got_positive, got_negative)] = Query.predicates(expression)
    assert (set(got_positive), set(got_negative)) == (positive, negative)


def test_predicates_per_conjunction_and_without_defaults():
    pairs = Query.predicates("SSD | HDD & ~CUSTOM_X", ignore_defaults=True)
    assert [(set(p), set(n)) for p, n in pairs] == [({"HDD"}, {"CUSTOM_X", "SERVICE"}), ({"SSD"}, {"SERVICE"})]
    [(positive, negative)] = Query.predicates(Query([]))
    assert positive == {"GENERIC"} and "SERVICE" in negative
    assert Query.predicates("LINUX") is not Query.predicates("LINUX")  # callers get their own list


def test_undeclared_tags():
    assert Tag.CUSTOM_BUILD == "CUSTOM_BUILD" and Tag.CUSTOM_BUILD is Tag.CUSTOM_BUILD
    assert Tag.USER_FOO in Tag.Group.USER and Tag.CUSTOM_BUILD in Tag.Group.CUSTOM
    with pytest.raises(AttributeError, match="Tag with name 'BOGUS' is not defined"):
        Tag.BOGUS


def test_groups_and_defaults():
    assert set(Tag.Group.MULTISLOTS) == {"CORES1", "CORES4", "CORES8"}
    assert all(tag.startswith("LINUX") for tag in Tag.Group.LINUX) and len(Tag.Group.LINUX) == 6
    assert Tag.Group.OSX.default is False and Tag.Group.LINUX.default is None
    defaults = {group.name: (set(group.positive_defaults), set(group.negative_defaults),
                             {sub.name for sub in group.subgroups}) for group in Tag.Group.defaults}
    assert defaults == {
        "PURPOSE": ({"GENERIC"}, set(), set()),
        "VIRTUAL": (set(), {"CADDOCKD"}, set()),
        "DENSITY": (set(), {"MULTISLOT", "MULTISLOTS"}, {"MULTISLOTS"}),
        "OS": (set(), {"WINDOWS", "OSX"}, {"LINUX", "OSX"}),
        "CPU": (set(), {"M1"}, {"INTEL", "AMD"}),
    }
    assert Tag.positive_defaults == frozenset() and Tag.negative_defaults == frozenset()
    assert Tag.filter(["LINUX_FOCAL", "SSD", "USER_X", "bogus"]) == {
        "LINUX_FOCAL", "SSD", "USER_X", "OS", "LINUX", "DISK", "USER"}
    assert Tag.filter(["SSD"], include_groups=False) == {"SSD"}

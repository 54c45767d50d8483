"""The normal form of host expressions: a union (`Dnf`) of conjunctions
(`Clause`) of positive and negative `Literal`s, with the set algebra that
the parser builds it with.

    Literal("web", "G")  -> G@web
    Clause({G@web, K@grp}, {h@a1})  -> G@web & K@grp & ~h@a1
"""

from library.vant.hostresolver.errors import HrSyntaxError

__all__ = ["Literal", "Clause", "Dnf", "resolvePrefixes", "getNamesByPrefixes", "transform_literals"]

_PREFIX_ERROR = "Can't add a prefix to a prefixed expression"


class Literal(object):
    __slots__ = ("name", "prefix")

    def __init__(self, name, prefix=None):
        self.name = name
        self.prefix = prefix

    def copy(self):
        return Literal(self.name, self.prefix)

    def set_prefix(self, prefix=None):
        if self.prefix is not None:
            raise HrSyntaxError(_PREFIX_ERROR)
        self.prefix = prefix or "h"

    def _key(self):
        return (self.prefix or "", self.name or "")

    def __str__(self):
        return self.name if self.prefix is None else "{0}@{1}".format(self.prefix, self.name)

    __repr__ = __str__

    def __eq__(self, other):
        return isinstance(other, Literal) and (self.prefix, self.name) == (other.prefix, other.name)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash((self.prefix, self.name))

    def __lt__(self, other):
        return self._key() < other._key()


def getNamesByPrefixes(literals):
    result = {}
    for literal in literals:
        result.setdefault(literal.prefix, set()).add(literal.name)
    return _DefaultEmpty(result)


class _DefaultEmpty(dict):
    def __missing__(self, key):
        return set()


class Clause(object):
    __slots__ = ("positive_literals", "negative_literals")

    def __init__(self, positive_literals=None, negative_literals=None):
        self.positive_literals = set(positive_literals or ())
        self.negative_literals = set(negative_literals or ())

    def __str__(self):
        parts = [str(l) for l in sorted(self.positive_literals)]
        parts += ["~" + str(l) for l in sorted(self.negative_literals)]
        return " & ".join(parts)

    __repr__ = __str__

    def __eq__(self, other):
        return isinstance(other, Clause) and str(self) == str(other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __lt__(self, other):
        return str(self) < str(other)

    def __hash__(self):
        return hash(str(self))

    def __mul__(self, other):
        return Clause([l.copy() for l in self.positive_literals | other.positive_literals],
                      [l.copy() for l in self.negative_literals | other.negative_literals])

    def apply_demorgan_rule(self):
        clauses = set(Clause(negative_literals=[l.copy()]) for l in self.positive_literals)
        clauses.update(Clause(positive_literals=[l.copy()]) for l in self.negative_literals)
        return clauses

    def get_positive_names_by_prefixes(self):
        return getNamesByPrefixes(self.positive_literals)

    def get_negative_names_by_prefixes(self):
        return getNamesByPrefixes(self.negative_literals)

    def get_p_literals_by_prefix_set(self, codes):
        return set(l for l in self.positive_literals if l.prefix is not None and l.prefix in codes)

    def get_n_literals_by_prefix_set(self, codes):
        return set(l for l in self.negative_literals if l.prefix is not None and l.prefix in codes)

    def set_prefix(self, prefix=None):
        # Literals hash by their prefix: the sets are rebuilt after the change.
        literals = list(self.positive_literals), list(self.negative_literals)
        for literal in literals[0] + literals[1]:
            literal.set_prefix(prefix)
        self.positive_literals, self.negative_literals = set(literals[0]), set(literals[1])


def resolvePrefixes(a, b):
    if not a.has_prefix and not b.has_prefix:
        return False
    for form in (a, b):
        if not form.has_prefix:
            form.set_prefix()
    return True


class Dnf(object):
    __slots__ = ("clauses", "has_prefix")

    def __init__(self, clauses=None, has_prefix=False):
        self.clauses = set(clauses or ())
        self.has_prefix = has_prefix

    @classmethod
    def fromName(cls, name):
        return cls([Clause([Literal(name)])])

    def __str__(self):
        return " | ".join(sorted(str(c) for c in self.clauses))

    __repr__ = __str__

    def __eq__(self, other):
        return isinstance(other, Dnf) and str(self) == str(other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __lt__(self, other):
        return str(self) < str(other)

    __hash__ = object.__hash__

    def set_prefix(self, prefix=None):
        if self.has_prefix:
            raise HrSyntaxError(_PREFIX_ERROR)
        clauses = list(self.clauses)
        for clause in clauses:
            clause.set_prefix(prefix)
        self.clauses = set(clauses)
        self.has_prefix = True

    def __add__(self, other):
        prefixed = resolvePrefixes(self, other)
        return Dnf(self.clauses | other.clauses, prefixed)

    def __mul__(self, other):
        prefixed = resolvePrefixes(self, other)
        return Dnf([c1 * c2 for c1 in self.clauses for c2 in other.clauses], prefixed)

    def __invert__(self):
        result = None
        for clause in self.clauses:
            form = Dnf(clause.apply_demorgan_rule(), self.has_prefix)
            result = form if result is None else result * form
        return result if result is not None else Dnf(has_prefix=self.has_prefix)

    def __sub__(self, other):
        return self * (~other)


def transform_literals(dnf, f):
    errors = {}

    def convert(literal):
        try:
            return f(literal)
        except Exception as err:
            errors[str(literal)] = str(err)
            return literal

    clauses = [Clause([convert(l) for l in c.positive_literals], [convert(l) for l in c.negative_literals])
               for c in dnf.clauses]
    return Dnf(clauses, dnf.has_prefix), errors

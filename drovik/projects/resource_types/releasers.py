"""Lists of people and groups who may release resources of the catalogue's types.
The names are deployment data; a deployment replaces these lists with its own."""

search_releasers = ["search-robot", "search-team"]
infra_releasers = ["infra-robot", "infra-duty"]
data_releasers = ["data-robot"]


def unique_list(names):
    """The names without duplicates (order not kept)."""
    return list(set(names))

"""Splitting of a test suite into chunks run by separate processes."""

import collections

SEQUENTIAL = "SEQUENTIAL"
MODULO = "MODULO"


def flatten_tests(test_classes):
    """{class: [test, ...]} -> [(class, test), ...]"""
    tests = []
    for class_name, test_names in test_classes.items():
        tests += [(class_name, test_name) for test_name in test_names]
    return tests


def get_sequential_chunk(tests, modulo, modulo_index, is_sorted=False):
    """Chunk `modulo_index` of `modulo` contiguous chunks; the first n % modulo
    chunks hold one test more."""
    if not is_sorted:
        tests = sorted(tests)
    chunk_size = len(tests) // modulo
    not_used = len(tests) % modulo
    shift = chunk_size + (modulo_index < not_used)
    start = chunk_size * modulo_index + min(modulo_index, not_used)
    end = start + shift
    return [] if end > len(tests) else tests[start:end]


def get_shuffled_chunk(tests, modulo, modulo_index, is_sorted=False):
    """The tests at positions p with p % modulo == modulo_index."""
    if not is_sorted:
        tests = sorted(tests)
    return tests[modulo_index::modulo]


def get_splitted_tests(test_entities, modulo, modulo_index, partition_mode, is_sorted=False):
    if partition_mode == SEQUENTIAL:
        return get_sequential_chunk(test_entities, modulo, modulo_index, is_sorted)
    elif partition_mode == MODULO:
        return get_shuffled_chunk(test_entities, modulo, modulo_index, is_sorted)
    else:
        raise ValueError("detected unknown partition mode: {}".format(partition_mode))


def filter_tests_by_modulo(test_classes, modulo, modulo_index, split_by_tests, partition_mode=SEQUENTIAL):
    """Keeps the part of {class: [test, ...]} that belongs to one chunk: whole
    classes, or single tests with `split_by_tests`."""
    if split_by_tests:
        tests = get_splitted_tests(flatten_tests(test_classes), modulo, modulo_index, partition_mode)
        test_classes = collections.defaultdict(list)
        for class_name, test_name in tests:
            test_classes[class_name].append(test_name)
        return test_classes
    else:
        target_classes = get_splitted_tests(test_classes, modulo, modulo_index, partition_mode)
        return {class_name: test_classes[class_name] for class_name in target_classes}

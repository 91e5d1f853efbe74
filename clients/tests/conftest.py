"""The order of the tests in this directory's files.

Every daemon a file starts binds /tmp/korvane and port 9090 in the file's one namespace. A
module's shared daemon lives from its first test to the end of the module, so its tests run
after the module's others: by then the last daemon of a test's own has stopped, and no test
that wants no daemon at all comes after it.
"""


def pytest_collection_modifyitems(items):
    module_order = {}
    for index, item in enumerate(items):
        module_order.setdefault(getattr(item, "module", None), index)
    # A stable sort: within each group the tests keep the order of their file.
    items.sort(key=lambda item: (module_order[getattr(item, "module", None)], "shared_daemon" in item.fixturenames))

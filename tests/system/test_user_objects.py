"""Objects that the user creates, by their schema names."""

import json


def test_a_schema_name_that_differs_from_the_type_creates_it(launch, tmp_path):
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps({"policy": "deny", "rules": [{"match": "alice", "policy": "allow"}]}))
    vm = launch("-M none -nodefaults -display none", f"-object authz-listfile,id=cli,filename={rules}")
    vm.zmp("object-add", **{"zom-type": "authz-listfile", "id": "zmp", "filename": str(rules)})
    for name in ("cli", "zmp"):
        assert vm.zmp("zom-get", path=f"/objects/{name}", property="type") == "authz-list-file"

// Node 20 has no Map.groupBy, which the test runner's failure report calls: without it a failing
// test is reported as a crash of the reporter, with no word of what failed.
if (!Map.groupBy) {
  Map.groupBy = (items, key) => {
    const groups = new Map();
    for (const item of items) {
      const k = key(item);
      if (!groups.has(k)) groups.set(k, []);
      groups.get(k).push(item);
    }
    return groups;
  };
}

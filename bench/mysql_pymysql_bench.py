"""The reference loop for mysql_store_bench: the same rows inserted with
pymysql, a parameterised insert and a commit per row. Prints the seconds
taken by each block of `block` rows, one per line."""
import sys
import time

import pymysql

host, port, user, password, database, table, count, block = sys.argv[1:9]
count, block = int(count), int(block)
connection = pymysql.connect(host=host, port=int(port), user=user, password=password,
                             database=database, charset="utf8mb4", autocommit=False)
statement = ("INSERT INTO `" + table.replace("`", "``") +
             "` (`datum`,`teza`,`enota`,`koda`) VALUES (%s,%s,%s,%s)")
with connection.cursor() as cursor:
    start = time.perf_counter()
    for i in range(count):
        cursor.execute(statement, ("2024-03-05 14:07:09", "%d.%02d" % (i % 1000, i % 100),
                                   "kg", "A%05d" % i))
        connection.commit()
        if (i + 1) % block == 0:
            now = time.perf_counter()
            print(now - start, flush=True)
            start = now
connection.close()

#!/usr/bin/env python3
"""A pymodbus client against modbus-sim for each function code it serves.

Usage: pymodbus_client_test.py MODBUS_SIM
modbus-sim serves on the master end of a pty; pymodbus opens the other end.
"""
import os
import select
import signal
import subprocess
import sys
import time
import tty
import unittest

from pymodbus.client import ModbusSerialClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.other_message import ReportSlaveIdRequest

MODBUS_SIM = None
SLAVE = 7


class PymodbusClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.master, slave = os.openpty()
        cls.slave_path = os.ttyname(slave)
        tty.setraw(slave)
        cls.sim = subprocess.Popen(
            [MODBUS_SIM, "--fd", str(cls.master), "--slave", str(SLAVE),
             "--registers", "100,101", "--holding", "10", "--input", "10",
             "--coils", "10", "--coil-values", "1,1", "--discrete", "10",
             "--fill", "address"],
            pass_fds=[cls.master], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        deadline = time.monotonic() + 10
        line = b""
        while not line.endswith(b"ready\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([cls.sim.stdout], [], [], 0.1)
            if ready:
                line += os.read(cls.sim.stdout.fileno(), 64)
        if not line.endswith(b"ready\n"):
            cls.tearDownClass()
            raise RuntimeError("modbus-sim did not report ready")
        cls.client = ModbusSerialClient(port=cls.slave_path, baudrate=115200, timeout=2)
        if not cls.client.connect():
            cls.tearDownClass()
            raise RuntimeError("pymodbus cannot open " + cls.slave_path)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "client", None) is not None:
            cls.client.close()
        cls.sim.send_signal(signal.SIGTERM)
        out, err = cls.sim.communicate(timeout=10)
        os.close(cls.master)
        assert cls.sim.returncode == 0, err

    def ok(self, response):
        self.assertFalse(response.isError(), response)
        return response

    def test_01_read_coils(self):
        r = self.ok(self.client.read_coils(0, 4, slave=SLAVE))
        self.assertEqual(r.bits[:4], [True, True, False, True])

    def test_02_read_discrete_inputs(self):
        r = self.ok(self.client.read_discrete_inputs(6, 4, slave=SLAVE))
        self.assertEqual(r.bits[:4], [False, True, False, True])

    def test_03_read_holding_registers(self):
        r = self.ok(self.client.read_holding_registers(1, 2, slave=SLAVE))
        self.assertEqual(r.registers, [101, 2])

    def test_04_read_input_registers(self):
        r = self.ok(self.client.read_input_registers(8, 2, slave=SLAVE))
        self.assertEqual(r.registers, [8, 9])

    def test_05_write_single_coil(self):
        self.ok(self.client.write_coil(9, False, slave=SLAVE))
        self.assertEqual(self.ok(self.client.read_coils(9, 1, slave=SLAVE)).bits[0], False)

    def test_06_write_single_register(self):
        self.ok(self.client.write_register(9, 4321, slave=SLAVE))
        r = self.ok(self.client.read_holding_registers(9, 1, slave=SLAVE))
        self.assertEqual(r.registers, [4321])

    def test_07_read_exception_status(self):
        r = self.ok(self.client.read_exception_status(slave=SLAVE))
        self.assertEqual(r.status, 0)

    def test_08_diagnostics_echo(self):
        r = self.ok(self.client.execute(ReturnQueryDataRequest(0xA537, unit=SLAVE)))
        self.assertEqual(list(r.message), [0xA537])

    def test_15_write_multiple_coils(self):
        self.ok(self.client.write_coils(4, [True, True, True], slave=SLAVE))
        r = self.ok(self.client.read_coils(4, 3, slave=SLAVE))
        self.assertEqual(r.bits[:3], [True, True, True])

    def test_16_write_multiple_registers(self):
        self.ok(self.client.write_registers(4, [11, 22], slave=SLAVE))
        r = self.ok(self.client.read_holding_registers(4, 2, slave=SLAVE))
        self.assertEqual(r.registers, [11, 22])

    def test_17_report_server_id(self):
        r = self.ok(self.client.execute(ReportSlaveIdRequest(unit=SLAVE)))
        # Server id, then the run indicator (0xFF: on), then device data;
        # this pymodbus looks for the indicator at the end instead.
        self.assertEqual(r.identifier[1], 0xFF)

    def test_22_mask_write_register(self):
        self.ok(self.client.write_register(6, 6, slave=SLAVE))
        # The request objects of this pymodbus take the address as "unit".
        self.ok(self.client.mask_write_register(address=6, and_mask=0x0004, or_mask=0x0001,
                                                unit=SLAVE))
        r = self.ok(self.client.read_holding_registers(6, 1, slave=SLAVE))
        self.assertEqual(r.registers, [5])

    def test_23_read_write_multiple_registers(self):
        r = self.ok(self.client.readwrite_registers(read_address=1, read_count=3,
                                                    write_address=2, write_registers=[500, 600],
                                                    unit=SLAVE))
        self.assertEqual(r.registers, [101, 500, 600])

    def test_exception_at_once(self):
        started = time.monotonic()
        r = self.client.read_holding_registers(20, 1, slave=SLAVE)
        took = time.monotonic() - started
        self.assertTrue(r.isError())
        self.assertEqual(r.exception_code, 2)
        self.assertLess(took, 0.2)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    MODBUS_SIM = sys.argv.pop(1)
    unittest.main(verbosity=2)

// The 40x4 character LCD: two HD44780-compatible controllers behind an I2C
// bridge. One thread at a time may use it.
#pragma once

void lcd_init();
void lcd_pos(int column, int row);
void lcd_print(const char *text);
void lcd_clear();
void lcd_home();

#!/usr/bin/python3
# Loads pages in headless Chromium through Selenium and prints each page's rendered text between marker lines:
#   browserPages.py PROFILE_DIR URL...
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main():
    profile, urls = sys.argv[1], sys.argv[2:]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(20)
        for url in urls:
            driver.get(url)
            print("=== " + url)
            print("title: " + driver.title)
            print(driver.find_element("tag name", "body").text)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
